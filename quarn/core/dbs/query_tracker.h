// The query-history store: for a key path and a query text, the file chosen for that query and how often.
// Only the lookup exists here; a writer must store exactly this format.
//
// Stored format: key = BLAKE3 of key path bytes, "::", query bytes (one plain concatenation); value =
// L (u64 LE), L bytes of file path (UTF-8), count (u32 LE), time (u64 LE); later bytes are ignored.
//
// Contract
// - `get_last_query_entry(query, key_path, min_count)` returns the entry when its count is at least
//   `min_count`, none when there is no record or the count is lower. A key path that is not UTF-8 fails
//   with `Error::InvalidPath`; a short value or a stored path that is not UTF-8 fails with `Error::DbRead`.
// - The lookup only reads (one read transaction, released on every path).
// - A store whose data file turns out damaged (see env_pool.h) fails `open`; once its environment is
//   damaged every lookup fails with `damaged_error`.
// Thread-safety: any thread; readers never block writers of other threads or processes.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/core/dbs/env_pool.h"
#include "quarn/core/error/error.h"

namespace quarn_search::dbs {

inline constexpr EnvSpec kQuerySpec{kQueryDb, 10485760, 12582912, 0};

struct QueryHistoryEntry {
  std::string file_path;
  std::uint32_t count = 0;
  std::uint64_t time = 0;
  bool operator==(const QueryHistoryEntry&) const = default;
};

// The record key of a key path and a query.
std::string query_history_key(std::string_view key_path, std::string_view query);

class QueryTracker {
 public:
  static std::expected<QueryTracker, Error> open(const std::filesystem::path& dir, const EnvSpec& spec = kQuerySpec);

  std::expected<std::optional<QueryHistoryEntry>, Error> get_last_query_entry(std::string_view query,
                                                                             std::string_view key_path,
                                                                             std::uint32_t min_count) const;

  const std::shared_ptr<PooledEnv>& env() const { return env_; }
  MDB_dbi dbi() const { return dbi_; }

 private:
  QueryTracker(std::shared_ptr<PooledEnv> env, MDB_dbi dbi) : env_(std::move(env)), dbi_(dbi) {}
  std::expected<std::optional<QueryHistoryEntry>, Error> lookup(std::string_view query, std::string_view key_path,
                                                                std::uint32_t min_count) const;

  std::shared_ptr<PooledEnv> env_;
  MDB_dbi dbi_;
};

}  // namespace quarn_search::dbs
