// The frecency store: for every absolute file path, the times it was opened in the last 30 days (at most
// 128), in an LMDB environment shared by every process that opens the same directory.
//
// Stored format (readable by other LMDB tools): key = BLAKE3 of the path's UTF-8 bytes exactly as given
// (32 bytes); value = count n (u64 little-endian) then n times (u64 LE seconds since the Unix epoch),
// oldest first. Bytes after the n-th time are ignored when reading.
//
// Contract
// - `open` opens (or joins) the environment of `dir` through the pool and the unnamed main database.
// - `track_access_shared(p1, p2)` appends now to p1's list and, when given and not the same path, p2's,
//   in one write transaction; each list is first pruned to at most 127 times none older than 30 days.
//   A path that is not valid UTF-8 fails the whole call with `Error::InvalidPath`.
// - A full map (`MDB_MAP_FULL`) marks the store unhealthy (logged once per environment), purges expired
//   times and retries once. A write that still does not fit is dropped, counted (`dropped_writes`) and
//   returned as an error (`DbWrite`, or `DbCommit` when the commit hit it), never as success.
// - `copy_history(from, to)` replaces to's list by from's and returns true; false when there is nothing to
//   copy (no history, same path, same list). A full map follows the rule above.
// - `reader()` makes one read transaction for many `access_score` calls; it never fails (without a
//   transaction every score is 0).
// - `purge_stale_data` deletes records whose times are all older than 30 days (or empty) and drops
//   expired leading times of the others, scanning and changing inside one write transaction so that no
//   concurrent access is lost.
// - A store whose data file turns out damaged (see env_pool.h) fails `open`; once an environment is
//   damaged every call fails with `damaged_error`, `reader()` has no transaction and every score is 0.
// - Time comes from the tracker's clock (whole seconds since the Unix epoch; the system clock by default).
// Thread-safety: every member may be called from any thread; LMDB serialises writers across threads and
// processes. A `FrecencyReader` is used by one thread at a time.
#pragma once

#include <lmdb.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "quarn/core/dbs/env_pool.h"
#include "quarn/core/dbs/lmdb.h"
#include "quarn/core/error/error.h"

namespace quarn_search::dbs {

inline constexpr EnvSpec kFrecencySpec{kFrecencyDb, 10485760, 12582912, 0};
inline constexpr std::uint64_t kRetentionSeconds = 2592000;  // 30 days
inline constexpr std::size_t kMaxStamps = 128;

// One byte fixed per index; any non-zero value behaves as Ai.
enum class PickerMode : std::uint8_t { Editor = 0, Ai = 1 };

using History = std::deque<std::uint64_t>;
using Clock = std::function<std::uint64_t()>;  // whole seconds since the Unix epoch

std::uint64_t system_seconds();

// Record codec. Decoding fails on a count larger than the data holds before reading any time.
std::string encode_history(const History& times);
std::expected<History, LmdbError> decode_history(std::string_view value);

class FrecencyTracker;

class FrecencyReader {
 public:
  FrecencyReader(FrecencyReader&&) noexcept = default;
  FrecencyReader& operator=(FrecencyReader&& other) noexcept {
    txn_ = std::move(other.txn_);  // the old transaction ends before its environment may close
    env_ = std::move(other.env_);
    dbi_ = other.dbi_;
    now_ = other.now_;
    return *this;
  }

  // A reader without a transaction: every access score is 0 (for an index whose store did not open).
  static FrecencyReader without_store(std::uint64_t now) { return FrecencyReader(nullptr, lmdb::Txn(), 0, now); }

  bool has_txn() const { return static_cast<bool>(txn_); }
  std::uint64_t now() const { return now_; }

 private:
  friend class FrecencyTracker;
  FrecencyReader(std::shared_ptr<PooledEnv> env, lmdb::Txn txn, MDB_dbi dbi, std::uint64_t now)
      : env_(std::move(env)), txn_(std::move(txn)), dbi_(dbi), now_(now) {}

  std::shared_ptr<PooledEnv> env_;  // keeps the environment open until the transaction (declared after) ends
  lmdb::Txn txn_;
  MDB_dbi dbi_;
  std::uint64_t now_;
};

class FrecencyTracker {
 public:
  static std::expected<FrecencyTracker, Error> open(const std::filesystem::path& dir,
                                                    const EnvSpec& spec = kFrecencySpec, Clock clock = {});

  std::expected<void, Error> track_access_shared(std::string_view path,
                                                 std::optional<std::string_view> second = std::nullopt);
  std::expected<bool, Error> copy_history(std::string_view from, std::string_view to);
  std::expected<std::optional<History>, Error> read_history(std::string_view path) const;
  std::expected<std::optional<std::uint64_t>, Error> seconds_since_last_access(std::string_view path) const;
  FrecencyReader reader() const;
  std::expected<void, Error> purge_stale_data();

  // Sum of exp(-k x age in days) over the path's times inside the mode's window; 0 without a transaction,
  // for a path that is not UTF-8, a missing or an undecodable record.
  static double access_score(const FrecencyReader& reader, std::string_view path, PickerMode mode);

  // Exchanges the flag with kUnhealthy; logs only on the first change.
  static void mark_unhealthy(std::atomic<std::uint8_t>& flag, std::string_view reason);

  std::uint64_t dropped_writes() const { return env_->dropped_writes().load(std::memory_order_relaxed); }
  bool healthy() const { return env_->health().load(std::memory_order_relaxed) != kUnhealthy; }
  const std::shared_ptr<PooledEnv>& env() const { return env_; }
  MDB_dbi dbi() const { return dbi_; }

 private:
  enum class WriteOutcome { Done, MapFullOnPut, MapFullOnCommit };

  FrecencyTracker(std::shared_ptr<PooledEnv> env, MDB_dbi dbi, Clock clock)
      : env_(std::move(env)), dbi_(dbi), clock_(std::move(clock)) {}
  std::uint64_t now() const { return clock_ ? clock_() : system_seconds(); }
  std::expected<WriteOutcome, Error> record_once(std::string_view path, std::optional<std::string_view> second,
                                                 std::uint64_t now);
  std::expected<bool, Error> copy_history_guarded(std::string_view from, std::string_view to);
  std::expected<void, Error> purge_guarded();
  std::expected<WriteOutcome, Error> write_history_once(std::string_view to, const History& list);
  std::expected<WriteOutcome, Error> commit_write(lmdb::Txn& txn, const std::function<void()>& log_full);
  // Runs `attempt`; on a full map purges expired times and runs it once more. A second full map drops
  // the write: counted, and returned as DbWrite (or DbCommit when the commit hit it).
  std::expected<void, Error> write_with_retry(const std::function<std::expected<WriteOutcome, Error>()>& attempt);

  std::shared_ptr<PooledEnv> env_;
  MDB_dbi dbi_;
  Clock clock_;
};

}  // namespace quarn_search::dbs
