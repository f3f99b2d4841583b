/*
 * Opens the query-history store and looks up single records in it. open takes a pooled
 * environment, opens its main database and checks that it can be read before a tracker exists.
 * Each lookup then hashes its key, reads one value in a short transaction and decodes it, while
 * get_last_query_entry checks the environment for damage around that work.
 */
#include "quarn/core/dbs/query_tracker.h"

#include "common/blake3/blake3.h"
#include "common/utf8/utf8.h"
#include "quarn/core/dbs/lmdb.h"
#include "quarn/core/log/logger.h"

namespace quarn_search::dbs {

std::string query_history_key(std::string_view key_path, std::string_view query) {
  common::blake3::Hasher h;
  h.update(key_path);
  h.update("::");
  h.update(query);
  const common::blake3::Digest d = h.finalize();
  // The key is the raw digest, not hex, so its length stays fixed however long the path and query
  // are; LMDB limits key size.
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::expected<QueryTracker, Error> QueryTracker::open(const std::filesystem::path& dir, const EnvSpec& spec) {
  log::Span span(log::Level::Info, "open_env", {{"db_path", dir}});
  auto env = SharedEnv::get_or_open(dir, spec);
  if (!env) return std::unexpected(env.error());
  auto dbi = open_main_db(**env);
  if (!dbi) return std::unexpected(dbi.error());
  if (auto readable = check_readable(**env, *dbi); !readable) return std::unexpected(readable.error());
  return QueryTracker(std::move(*env), *dbi);
}

std::expected<std::optional<QueryHistoryEntry>, Error> QueryTracker::get_last_query_entry(
    std::string_view query, std::string_view key_path, std::uint32_t min_count) const {
  EnvAccess access(*env_);
  if (access.failed()) return std::unexpected(damaged_error(env_->name()));
  auto entry = lookup(query, key_path, min_count);
  // Checked again because a fault may occur during the lookup, and the entry could then hold bytes
  // read from zeroed pages. The result is dropped even if it decoded well.
  if (access.failed()) return std::unexpected(damaged_error(env_->name()));
  return entry;
}

std::expected<std::optional<QueryHistoryEntry>, Error> QueryTracker::lookup(std::string_view query,
                                                                           std::string_view key_path,
                                                                           std::uint32_t min_count) const {
  const std::string_view db = env_->name();
  if (!common::utf8::is_valid(key_path)) {
    return std::unexpected(Error::InvalidPath{std::filesystem::path(std::string(key_path))});
  }
  const std::string key = query_history_key(key_path, query);
  auto txn = lmdb::Txn::begin(env_->env(), false);  // aborted when it goes out of scope
  if (!txn) return std::unexpected(Error::DbStartReadTxn{db, lmdb::to_error(txn.error())});
  // k points into key and, after the get, v points into the map, so key and the transaction must
  // both outlive the decoding below.
  MDB_val k = lmdb::as_val(key);
  MDB_val v{};
  const int rc = mdb_get(txn->get(), dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<QueryHistoryEntry>();
  if (rc != 0) return std::unexpected(Error::DbRead{db, lmdb::to_error(rc)});

  const std::string_view value = lmdb::as_bytes(v);
  const auto end_of_data = [&] {
    return std::unexpected(Error::DbRead{db, LmdbError{LmdbError::Kind::Decoding, 0, "unexpected end of data"}});
  };
  if (value.size() < 8) return end_of_data();
  const std::uint64_t len = lmdb::load_u64le(value.data());
  // The first test keeps the second subtraction from wrapping on a huge stored length. In a value
  // of 30 bytes, a path of 10 leaves exactly the 12 needed for count and time; a path of 11 fails.
  if (len > value.size() - 8 || value.size() - 8 - len < 12) return end_of_data();
  const std::string_view path = value.substr(8, len);
  if (!common::utf8::is_valid(path)) {
    return std::unexpected(
        Error::DbRead{db, LmdbError{LmdbError::Kind::Decoding, 0, "invalid utf-8 sequence in file path"}});
  }
  const std::uint32_t count = lmdb::load_u32le(value.data() + 8 + len);
  const std::uint64_t time = lmdb::load_u64le(value.data() + 12 + len);
  // Tested after decoding, so a malformed record is an error even when its count is too low.
  if (count < min_count) return std::optional<QueryHistoryEntry>();
  // The path is copied into a string because the view dies with the transaction on return.
  return std::optional<QueryHistoryEntry>(QueryHistoryEntry{std::string(path), count, time});
}

}  // namespace quarn_search::dbs
