/*
 * Keeps a list of access times per path in LMDB and turns it into decayed scores. Writes go
 * through `write_with_retry`, which runs a one-transaction attempt ending in `commit_write`; a
 * full map travels back as a `WriteOutcome`, not an error, so that a purge and a second attempt
 * can follow. Calls that touch the data map hold an `EnvAccess` and test it before and after their
 * work, letting damage outrank any other result. List reads copy the times out under a short
 * transaction, while scoring reads the mapped bytes directly under the transaction its
 * `FrecencyReader` holds.
 */
#include "quarn/core/dbs/frecency.h"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "common/blake3/blake3.h"
#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "quarn/core/log/logger.h"

namespace quarn_search::dbs {
namespace {

constexpr std::string_view kTarget = "quarn_search::dbs::frecency";
constexpr std::string_view kLmdbTarget = "quarn_search::dbs::lmdb";

// Clamps at 0 because the unsigned subtraction would wrap: a clock at 100 with a window of 2592000
// gives cutoff 0, so nothing counts as expired. Callers compare with `<`, so a time exactly at the
// cutoff is kept.
std::uint64_t cutoff_of(std::uint64_t now, std::uint64_t window) { return now >= window ? now - window : 0; }

Error invalid_path(std::string_view path) { return Error::InvalidPath{std::filesystem::path(std::string(path))}; }

LmdbError decode_error() {
  return LmdbError{LmdbError::Kind::Decoding, 0, "unexpected end of data"};
}

// Drops expired and surplus times from the front so that one more fits.
void prune(History& list, std::uint64_t cutoff) {
  while (!list.empty() && (list.size() > kMaxStamps - 1 || list.front() < cutoff)) list.pop_front();
}

// Closes the cursor on every way out of its scope. LMDB frees a write transaction's cursors when
// that transaction ends, so this must go out of scope before the commit. The null test covers a
// failed `mdb_cursor_open`.
struct Cursor {
  MDB_cursor* c = nullptr;
  ~Cursor() {
    if (c) mdb_cursor_close(c);
  }
};

}  // namespace

// A system clock set before 1970 yields 0 instead of a huge unsigned number.
std::uint64_t system_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// Three times take 32 bytes: the count at offset 0, then the times at 8, 16 and 24. An empty list
// is still a valid 8-byte record.
std::string encode_history(const History& times) {
  std::string out(8 + 8 * times.size(), '\0');
  lmdb::store_u64le(out.data(), times.size());
  std::size_t at = 8;
  for (std::uint64_t t : times) {
    lmdb::store_u64le(out.data() + at, t);
    at += 8;
  }
  return out;
}

std::expected<History, LmdbError> decode_history(std::string_view value) {
  if (value.size() < 8) return std::unexpected(decode_error());
  const std::uint64_t n = lmdb::load_u64le(value.data());
  History out;
  // The count is checked against the data before anything is read, so no claim can size a reservation.
  const std::size_t available = (value.size() - 8) / 8;
  // Comparing against a divided size avoids computing 8 * n, which a huge count could overflow. A
  // 20-byte value has room for (20 - 8) / 8 = 1 time, so a count of 2 fails and a count of 1
  // passes with 4 bytes ignored.
  if (n > available) return std::unexpected(decode_error());
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(lmdb::load_u64le(value.data() + 8 + 8 * i));
  return out;
}

std::expected<FrecencyTracker, Error> FrecencyTracker::open(const std::filesystem::path& dir, const EnvSpec& spec,
                                                            Clock clock) {
  log::Span span(log::Level::Info, "open_env", {{"db_path", dir}});
  auto env = SharedEnv::get_or_open(dir, spec);
  if (!env) return std::unexpected(env.error());
  auto dbi = open_main_db(**env);
  if (!dbi) return std::unexpected(dbi.error());
  // Runs before a tracker exists, so a store with unreadable pages is refused here and not at its
  // first access.
  if (auto readable = check_readable(**env, *dbi); !readable) return std::unexpected(readable.error());
  return FrecencyTracker(std::move(*env), *dbi, std::move(clock));
}

void FrecencyTracker::mark_unhealthy(std::atomic<std::uint8_t>& flag, std::string_view reason) {
  // The exchange is atomic, so when several threads hit a full map together just one of them sees
  // the old value and logs.
  if (flag.exchange(kUnhealthy) != kUnhealthy) {
    QLOG_ERROR(kLmdbTarget, "LMDB tracker marked unhealthy", {{"reason", reason}});
  }
}

// One attempt at recording, in a transaction of its own so that it can be run again. Both paths
// share that transaction: if the second fails, the first one's put is discarded with it.
std::expected<FrecencyTracker::WriteOutcome, Error> FrecencyTracker::record_once(
    std::string_view path, std::optional<std::string_view> second, std::uint64_t now) {
  const std::string_view db = env_->name();
  auto txn = lmdb::Txn::begin(env_->env(), true);
  if (!txn) return std::unexpected(Error::DbStartWriteTxn{db, lmdb::to_error(txn.error())});
  const std::uint64_t cutoff = cutoff_of(now, kRetentionSeconds);

  const std::string_view paths[2] = {path, second.value_or(std::string_view())};
  // Without a second path the loop stops after one round, so the empty placeholder in `paths[1]`
  // is not recorded.
  for (int i = 0; i < (second ? 2 : 1); ++i) {
    const std::string_view p = paths[i];
    if (!common::utf8::is_valid(p)) return std::unexpected(invalid_path(p));  // the transaction aborts
    // Hashing gives a fixed-size key however long the path is, which stays below LMDB's key length
    // limit.
    common::blake3::Digest key = common::blake3::hash(p);
    MDB_val k{key.size(), key.data()};
    MDB_val v{};
    History list;
    const int rc = mdb_get(txn->get(), dbi_, &k, &v);
    if (rc == 0) {
      // `v` points into the data map and is valid only until the next change in this transaction,
      // so the times are copied out before the put.
      auto decoded = decode_history(lmdb::as_bytes(v));
      // An undecodable record fails the write; it is not replaced by a fresh list.
      if (!decoded) return std::unexpected(Error::DbRead{db, decoded.error()});
      list = std::move(*decoded);
    } else if (rc != MDB_NOTFOUND) {
      return std::unexpected(Error::DbRead{db, lmdb::to_error(rc)});
    }
    // Pruning must come before the append: a full list of 128 times loses its oldest, leaving 127,
    // and the new time brings it back to 128.
    prune(list, cutoff);
    list.push_back(now);
    QLOG_DEBUG(kTarget, "Tracking access", {{"path", p}, {"accesses", list.size()}});
    const std::string value = encode_history(list);
    MDB_val val = lmdb::as_val(value);
    const int prc = mdb_put(txn->get(), dbi_, &k, &val, 0);
    if (prc == MDB_MAP_FULL) {
      mark_unhealthy(env_->health(), "MDB_MAP_FULL on put");
      QLOG_ERROR(kTarget,
                 "Frecency DB hit MDB_MAP_FULL; dropping write \xE2\x80\x94 db will be erased on next open via "
                 "LmdbStore::erase_if_oversized",
                 {{"path", p}});
      // Leaving here ends the transaction without a commit. That is needed before the retry,
      // because the purge starts a write transaction and LMDB allows one writer at a time.
      return WriteOutcome::MapFullOnPut;
    }
    if (prc != 0) return std::unexpected(Error::DbWrite{db, lmdb::to_error(prc)});
  }
  return commit_write(*txn, [&] {
    QLOG_ERROR(kTarget, "Frecency DB hit MDB_MAP_FULL on commit; dropping write", {{"path", path}});
  });
}

// LMDB also needs pages while committing, so the map can turn out full here even though each put
// succeeded. `log_full` lets each caller word its own message.
std::expected<FrecencyTracker::WriteOutcome, Error> FrecencyTracker::commit_write(
    lmdb::Txn& txn, const std::function<void()>& log_full) {
  const int crc = txn.commit();
  if (crc == MDB_MAP_FULL) {
    mark_unhealthy(env_->health(), "MDB_MAP_FULL on commit");
    log_full();
    return WriteOutcome::MapFullOnCommit;
  }
  if (crc != 0) return std::unexpected(Error::DbCommit{env_->name(), lmdb::to_error(crc)});
  return WriteOutcome::Done;
}

std::expected<void, Error> FrecencyTracker::track_access_shared(std::string_view path,
                                                                std::optional<std::string_view> second) {
  // Were the same path kept twice, the second round would read back the first round's put and
  // append `now` again, counting one access as two.
  if (second && common::path::equal(path, *second)) second.reset();
  // Read once outside the lambda, so both paths and a retry record the same time.
  const std::uint64_t now = this->now();
  EnvAccess access(*env_);
  if (access.failed()) return std::unexpected(damaged_error(env_->name()));
  auto written = write_with_retry([&] { return record_once(path, second, now); });
  if (access.failed()) return std::unexpected(damaged_error(env_->name()));
  return written;
}

std::expected<void, Error> FrecencyTracker::write_with_retry(
    const std::function<std::expected<WriteOutcome, Error>()>& attempt) {
  auto outcome = attempt();
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == WriteOutcome::Done) return {};
  // The map is full: expired times are the only space that can come back, so purge and try once more.
  (void)purge_stale_data();
  // The purge's own result is ignored: even if it failed or freed nothing, this second attempt
  // decides what the caller gets.
  outcome = attempt();
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == WriteOutcome::Done) return {};
  env_->dropped_writes().fetch_add(1, std::memory_order_relaxed);
  const LmdbError full = lmdb::to_error(MDB_MAP_FULL);
  // The error follows the second attempt: a map full on put first and on commit afterwards is
  // returned as `DbCommit`.
  if (*outcome == WriteOutcome::MapFullOnCommit) return std::unexpected(Error::DbCommit{env_->name(), full});
  return std::unexpected(Error::DbWrite{env_->name(), full});
}

// Replaces the whole record of `to` without reading or merging the old one. It does not check that
// `to` is UTF-8; `copy_history_guarded` does so beforehand.
std::expected<FrecencyTracker::WriteOutcome, Error> FrecencyTracker::write_history_once(std::string_view to,
                                                                                       const History& list) {
  const std::string_view db = env_->name();
  auto txn = lmdb::Txn::begin(env_->env(), true);
  if (!txn) return std::unexpected(Error::DbStartWriteTxn{db, lmdb::to_error(txn.error())});
  common::blake3::Digest key = common::blake3::hash(to);
  MDB_val k{key.size(), key.data()};
  const std::string value = encode_history(list);
  MDB_val val = lmdb::as_val(value);
  const int prc = mdb_put(txn->get(), dbi_, &k, &val, 0);
  if (prc == MDB_MAP_FULL) {
    mark_unhealthy(env_->health(), "MDB_MAP_FULL");
    QLOG_ERROR(kTarget, "Frecency DB is full on commit", {{"to", to}});
    return WriteOutcome::MapFullOnPut;
  }
  if (prc != 0) return std::unexpected(Error::DbWrite{db, lmdb::to_error(prc)});
  return commit_write(*txn, [&] { QLOG_ERROR(kTarget, "Frecency DB is full on commit", {{"to", to}}); });
}

std::expected<bool, Error> FrecencyTracker::copy_history(std::string_view from, std::string_view to) {
  // Tested before the environment is touched, so equal paths give false even when the store is
  // damaged.
  if (common::path::equal(from, to)) return false;
  EnvAccess access(*env_);
  if (access.failed()) return std::unexpected(damaged_error(env_->name()));
  auto copied = copy_history_guarded(from, to);
  if (access.failed()) return std::unexpected(damaged_error(env_->name()));
  return copied;
}

std::expected<bool, Error> FrecencyTracker::copy_history_guarded(std::string_view from, std::string_view to) {
  auto source = read_history(from);
  if (!source) return std::unexpected(source.error());
  // Comes before the check of `to`, so a source without history gives false even if `to` is not
  // valid UTF-8.
  if (!*source || (*source)->empty()) return false;
  if (!common::utf8::is_valid(to)) return std::unexpected(invalid_path(to));
  auto target = read_history(to);
  if (!target) return std::unexpected(target.error());
  const History& list = **source;
  // An identical list needs no write transaction, which would make other writers wait for nothing.
  if (*target && **target == list) return false;
  QLOG_DEBUG(kTarget, "Copying frecency history", {{"from", from}, {"to", to}, {"accesses", list.size()}});
  auto written = write_with_retry([&] { return write_history_once(to, list); });
  if (!written) return std::unexpected(written.error());
  return true;
}

// A missing record gives an empty optional, while a stored count of 0 gives an empty list; the
// callers here treat both as no history.
std::expected<std::optional<History>, Error> FrecencyTracker::read_history(std::string_view path) const {
  const std::string_view db = env_->name();
  if (!common::utf8::is_valid(path)) return std::unexpected(invalid_path(path));
  common::blake3::Digest key = common::blake3::hash(path);
  EnvAccess access(*env_);
  if (access.failed()) return std::unexpected(damaged_error(db));
  auto txn = lmdb::Txn::begin(env_->env(), false);
  if (!txn) return std::unexpected(Error::DbStartReadTxn{db, lmdb::to_error(txn.error())});
  MDB_val k{key.size(), key.data()};
  MDB_val v{};
  std::optional<History> out;
  const int rc = mdb_get(txn->get(), dbi_, &k, &v);
  if (rc == 0) {
    auto decoded = decode_history(lmdb::as_bytes(v));
    // After a faulting read the bytes mean nothing, so a decode failure is then reported as damage
    // and not as a bad record.
    if (!decoded) return std::unexpected(access.failed() ? damaged_error(db) : Error::DbRead{db, decoded.error()});
    out = std::move(*decoded);
  } else if (rc != MDB_NOTFOUND) {
    return std::unexpected(access.failed() ? damaged_error(db) : Error::DbRead{db, lmdb::to_error(rc)});
  }
  const int crc = txn->commit();
  if (access.failed()) return std::unexpected(damaged_error(db));
  if (crc != 0) return std::unexpected(Error::DbCommit{db, lmdb::to_error(crc)});
  return out;
}

std::expected<std::optional<std::uint64_t>, Error> FrecencyTracker::seconds_since_last_access(
    std::string_view path) const {
  auto history = read_history(path);
  if (!history) return std::unexpected(history.error());
  if (!*history || (*history)->empty()) return std::optional<std::uint64_t>();
  const std::uint64_t now = this->now();
  const std::uint64_t last = (*history)->back();
  // A last time ahead of the clock, say 1000 when now is 990, gives 0 instead of wrapping.
  return std::optional<std::uint64_t>(last > now ? 0 : now - last);
}

// The reader is a snapshot: accesses recorded after its transaction began do not show in its
// scores, and `now` is fixed here so that all of them use the same moment. While it lives, LMDB
// cannot reuse pages freed since then, so keep it short-lived.
FrecencyReader FrecencyTracker::reader() const {
  lmdb::Txn held;
  {
    EnvAccess access(*env_);
    if (!access.failed()) {
      auto txn = lmdb::Txn::begin(env_->env(), false);
      if (txn) {
        held = std::move(*txn);
      } else {
        QLOG_DEBUG(kTarget, "Frecency read txn failed", {{"e", lmdb::to_error(txn.error()).debug()}});
      }
    }
    if (access.failed()) held.abort();  // a damaged store scores nothing
  }
  return FrecencyReader(env_, std::move(held), dbi_, now());
}

double FrecencyTracker::access_score(const FrecencyReader& reader, std::string_view path, PickerMode mode) {
  // Must stay ahead of the `*reader.env_` below, since a reader made by `without_store` has a null
  // environment.
  if (!reader.txn_) return 0.0;
  if (!common::utf8::is_valid(path)) return 0.0;
  common::blake3::Digest key = common::blake3::hash(path);
  EnvAccess access(*reader.env_);
  if (access.failed()) return 0.0;
  MDB_val k{key.size(), key.data()};
  MDB_val v{};
  if (mdb_get(reader.txn_.get(), reader.dbi_, &k, &v) != 0) return 0.0;
  const std::string_view value = lmdb::as_bytes(v);
  if (value.size() < 8) return 0.0;
  const std::uint64_t n = lmdb::load_u64le(value.data());
  // The same bound as in `decode_history`; it keeps the loop below inside the value.
  if (n > (value.size() - 8) / 8) return 0.0;

  const bool ai = mode != PickerMode::Editor;
  const std::uint64_t window = ai ? 604800 : 2592000;
  // Rates are per day: 0.231 halves an access's weight about every 3 days within a 7-day window,
  // 0.0693 about every 10 days within 30 days. In Ai mode one access now and one 3 days ago score
  // about 1 + 0.5 = 1.5.
  const double k_decay = ai ? 0.231 : 0.0693;
  const std::uint64_t now = reader.now_;
  const std::uint64_t cutoff = cutoff_of(now, window);
  double sum = 0.0;
  // Newest first; the list is oldest first, so the walk stops at the first time outside the window.
  for (std::uint64_t i = n; i > 0; --i) {
    // Time number i, counted from 1, starts at byte 8 * i because the count fills the first 8
    // bytes; with n = 3 the first read is at 24.
    const std::uint64_t t = lmdb::load_u64le(value.data() + 8 * i);
    if (t < cutoff) break;
    // A time ahead of the reader's `now` counts as age 0 and adds exactly 1.
    const double age_days = static_cast<double>(t > now ? 0 : now - t) / 86400.0;
    sum += std::exp(-k_decay * age_days);
  }
  return access.failed() ? 0.0 : sum;
}

std::expected<void, Error> FrecencyTracker::purge_stale_data() {
  EnvAccess access(*env_);
  if (access.failed()) return std::unexpected(damaged_error(env_->name()));
  auto purged = purge_guarded();
  if (access.failed()) return std::unexpected(damaged_error(env_->name()));
  return purged;
}

// Works in two passes, first collecting copies of the affected records and then changing them,
// because a change would invalidate the key and value pointers the cursor returns.
std::expected<void, Error> FrecencyTracker::purge_guarded() {
  const std::string_view db = env_->name();
  const std::uint64_t cutoff = cutoff_of(now(), kRetentionSeconds);
  // Done before the write transaction begins: `open_main_db` is given the environment, not a
  // transaction, and LMDB runs one writer at a time.
  auto dbi = open_main_db(*env_);
  if (!dbi) return std::unexpected(dbi.error());

  // Scanning inside the write transaction keeps accesses recorded meanwhile by other writers: they wait.
  auto txn = lmdb::Txn::begin(env_->env(), true);
  if (!txn) return std::unexpected(Error::DbStartWriteTxn{db, lmdb::to_error(txn.error())});
  std::vector<std::string> deletes;
  std::vector<std::pair<std::string, History>> rewrites;
  {
    Cursor cursor;
    int rc = mdb_cursor_open(txn->get(), *dbi, &cursor.c);
    if (rc != 0) return std::unexpected(Error::DbRead{db, lmdb::to_error(rc)});
    MDB_val k{}, v{};
    for (rc = mdb_cursor_get(cursor.c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor.c, &k, &v, MDB_NEXT)) {
      auto list = decode_history(lmdb::as_bytes(v));
      // One undecodable record ends the purge with nothing changed.
      if (!list) return std::unexpected(Error::DbRead{db, list.error()});
      // Counts expired times from the front. With cutoff 100, [40, 90, 120] gives 2 and is
      // rewritten as [120]; [40, 90] is deleted; an empty list matches its size of 0 and is
      // deleted too.
      std::size_t expired = 0;
      while (expired < list->size() && (*list)[expired] < cutoff) ++expired;
      if (expired == list->size()) {
        deletes.emplace_back(lmdb::as_bytes(k));
      } else if (expired > 0) {
        list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(expired));
        rewrites.emplace_back(std::string(lmdb::as_bytes(k)), std::move(*list));
      }
    }
    // `MDB_NOTFOUND` is the normal end of the walk, also for an empty database; any other code
    // means that the scan was incomplete, so nothing is purged.
    if (rc != MDB_NOTFOUND) return std::unexpected(Error::DbRead{db, lmdb::to_error(rc)});
  }
  if (deletes.empty() && rewrites.empty()) return {};
  for (const std::string& key : deletes) {
    MDB_val k = lmdb::as_val(key);
    const int rc = mdb_del(txn->get(), *dbi, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return std::unexpected(Error::DbWrite{db, lmdb::to_error(rc)});
  }
  for (const auto& [key, list] : rewrites) {
    MDB_val k = lmdb::as_val(key);
    const std::string value = encode_history(list);
    MDB_val val = lmdb::as_val(value);
    const int rc = mdb_put(txn->get(), *dbi, &k, &val, 0);
    // Any failure here, a full map included, gives up the deletions made above as well, since they
    // share the transaction.
    if (rc != 0) return std::unexpected(Error::DbWrite{db, lmdb::to_error(rc)});
  }
  const int crc = txn->commit();
  if (crc != 0) return std::unexpected(Error::DbCommit{db, lmdb::to_error(crc)});
  QLOG_INFO(kTarget, "Frecency GC purged entries", {{"deleted", deletes.size()}, {"pruned", rewrites.size()}});
  return {};
}

}  // namespace quarn_search::dbs
