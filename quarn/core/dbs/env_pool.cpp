#include "quarn/core/dbs/env_pool.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "platform/fs/fs.h"
#include "platform/fs/open_file.h"
#include "platform/mapping/find_mapping.h"
#include "platform/mapping/page_size.h"
#include "quarn/core/dbs/lmdb.h"
#include "quarn/core/log/logger.h"

namespace quarn_search::dbs {
namespace {

constexpr std::string_view kTarget = "quarn_search::dbs::env_pool";
constexpr int kMaxTransientRetries = 8;
constexpr auto kTransientDelay = std::chrono::milliseconds(50);
constexpr int kMaxCloseWaits = 100;
constexpr auto kCloseWait = std::chrono::milliseconds(100);

struct Pool {
  std::mutex mu;
  std::condition_variable closed;
  std::unordered_map<std::string, std::weak_ptr<PooledEnv>> entries;
  // Paths whose environment this process still has open (possibly closing after its last handle went).
  std::unordered_set<std::string> open;
};

// Never destroyed: handles held by other statics may be released during exit.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void (*g_before_open_hook)(const std::filesystem::path&, int) = nullptr;

LmdbError io_error(int error) { return LmdbError{LmdbError::Kind::Io, error, IoError::from_errno(error).message}; }

// LMDB's reader table: a header of two cache lines and one cache line per reader slot; the reservation
// adds a page so that it covers the table for any header LMDB may use.
constexpr std::uint64_t kReaderSlotBytes = 64;

// Allocates the blocks of the reader table before LMDB sizes the file and writes it through its mapping,
// keeping the file's size so that LMDB still derives the reader count from it. Returns ENOSPC or EDQUOT
// when the file system has no room; every other outcome is left to LMDB's own open.
int reserve_lock_file(const std::string& dir, std::uint32_t readers, std::size_t page) {
  const std::string lock = dir + "/lock.mdb";
  const int fd = platform::fs::open_read_write(lock.c_str(), true, 0600);
  if (fd < 0) return 0;
  const std::uint64_t unit = page > 0 ? page : 4096;
  const std::uint64_t bytes = (kReaderSlotBytes * readers + 2 * unit - 1) / unit * unit;
  const int error = -platform::fs::reserve_blocks(fd, bytes);
  // No lock of this process can be lost by this close: the pool opens a path only while no environment
  // of it is open here.
  platform::fs::system().close(fd);
  return error == ENOSPC || error == EDQUOT ? error : 0;
}

int open_environment(const std::string& path, const EnvSpec& spec, std::uint32_t readers, MDB_env** out) {
  const std::size_t page = platform::mapping::page_size();
  if (page > 0 && spec.map_size % page != 0) return EINVAL;
  if (const int reserved = reserve_lock_file(path, readers, page); reserved != 0) return reserved;
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return rc;
  rc = mdb_env_set_mapsize(env, spec.map_size);
  if (rc == 0) rc = mdb_env_set_maxreaders(env, readers);
  if (rc == 0 && spec.max_dbs != 0) rc = mdb_env_set_maxdbs(env, spec.max_dbs);
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOTLS, 0600);
  if (rc != 0) {
    mdb_env_close(env);
    return rc;
  }
  *out = env;
  return 0;
}

// LMDB does not tell where it mapped the data file (its "map address" is only the one a fixed map asked
// for), so the process's own mapping list is asked for the shared mapping of that file from offset 0.
std::pair<const void*, std::size_t> find_data_map(MDB_env* env) {
  mdb_filehandle_t fd = -1;
  if (mdb_env_get_fd(env, &fd) != 0) return {nullptr, 0};
  return platform::mapping::find_shared_mapping(fd);
}

void check_readers(MDB_env* env, std::string_view name) {
  int dead = 0;
  const int rc = mdb_reader_check(env, &dead);
  if (rc != 0) {
    QLOG_DEBUG(kTarget, fmt::format("clear_stale_readers at open failed: {}", lmdb::to_error(rc).display()));
  } else if (dead > 0) {
    QLOG_INFO(kTarget, "reclaimed stale LMDB reader slots at open", {{"cleared_count", dead}, {"db", name}});
  }
}

}  // namespace

PooledEnv::PooledEnv(std::string path, MDB_env* env, const EnvSpec& spec)
    : path_(std::move(path)), env_(env), name_(spec.name), map_size_(spec.map_size), max_dbs_(spec.max_dbs) {
  std::tie(map_address_, map_length_) = find_data_map(env_);
}

void PooledEnv::mark_damaged() {
  if (!damaged_.exchange(true, std::memory_order_acq_rel)) {
    QLOG_ERROR(kTarget, "LMDB data file is damaged; the store is off until it is opened again",
               {{"path", path_}, {"db", name_}});
  }
}

Error damaged_error(std::string_view name) { return Error::DbRead{name, lmdb::to_error(MDB_CORRUPTED)}; }

PooledEnv::~PooledEnv() {
  Pool& p = pool();
  {
    std::lock_guard lk(p.mu);
    auto it = p.entries.find(path_);
    if (it != p.entries.end() && it->second.expired()) p.entries.erase(it);
  }
  mdb_env_close(env_);
  {
    std::lock_guard lk(p.mu);
    p.open.erase(path_);
  }
  p.closed.notify_all();
}

std::uint32_t max_readers_from(std::optional<std::string_view> value) {
  if (!value || !common::utf8::is_valid(*value)) return kDefaultMaxReaders;
  std::string_view text = common::utf8::trim_white_space(*value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultMaxReaders;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 125) return kDefaultMaxReaders;
  return n;
}

void erase_if_oversized(const std::filesystem::path& dir, const EnvSpec& spec, platform::fs::FileSystem* files) {
  const std::filesystem::path data = dir / "data.mdb";
  const std::filesystem::path lock = dir / "lock.mdb";
  platform::fs::FileStat st;
  if (platform::fs::or_system(files).stat(AT_FDCWD, data.c_str(), true, platform::fs::stat_field::kSize, st) != 0) {
    return;
  }
  const auto size = st.size;
  if (size <= spec.size_cap) return;

  // Every process with the environment open keeps a read lock on the first byte of lock.mdb; holding a
  // write lock on it proves there is none while the files go.
  const int fd = platform::fs::open_read_write(lock.c_str(), false);
  if (fd < 0 && fd != -ENOENT) {
    QLOG_WARN(kTarget, "LMDB db exceeds size cap, but its lock file cannot be probed; not erasing",
              {{"path", data}, {"size", size}, {"cap", spec.size_cap}});
    return;
  }
  if (fd >= 0) {
    if (platform::fs::try_write_lock_range(fd, 0, 1) != 0) {
      platform::fs::system().close(fd);
      QLOG_WARN(kTarget, "LMDB db exceeds size cap, but another process holds it; not erasing",
                {{"path", data}, {"size", size}, {"cap", spec.size_cap}});
      return;
    }
  }
  QLOG_ERROR(kTarget, "LMDB db exceeds size cap, erasing", {{"path", data}, {"size", size}, {"cap", spec.size_cap}});
  std::error_code ec;
  std::filesystem::remove(data, ec);
  std::filesystem::remove(lock, ec);
  if (fd >= 0) platform::fs::system().close(fd);  // releases the probe lock (on the now unlinked file)
}

std::expected<std::shared_ptr<PooledEnv>, Error> SharedEnv::get_or_open(const std::filesystem::path& dir,
                                                                        const EnvSpec& spec,
                                                                        platform::fs::FileSystem* files) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(Error::CreateDir{IoError::from_errno(ec.value())});
  auto canonical_text = platform::fs::or_system(files).canonical(dir.c_str());
  if (!canonical_text) return std::unexpected(Error::EnvOpen{spec.name, io_error(canonical_text.error())});
  const std::filesystem::path canonical(std::move(*canonical_text));
  const std::string key = canonical.string();

  Pool& p = pool();
  int transient_retries = 0;
  int close_waits = 0;
  int attempt = 0;
  std::unique_lock lk(p.mu);
  for (;;) {
    if (auto it = p.entries.find(key); it != p.entries.end()) {
      std::shared_ptr<PooledEnv> live = it->second.lock();
      if (live) {
        lk.unlock();  // before `live` can be the last handle and take the pool lock itself
        if (live->name() == spec.name && live->map_size() == spec.map_size && live->max_dbs() == spec.max_dbs) {
          return live;
        }
        return std::unexpected(Error::EnvSpecMismatch{canonical, live->name(), spec.name});
      }
    }
    if (p.open.contains(key)) {
      // The previous environment of this path is closing: wait for it, never open a second one.
      if (++close_waits > kMaxCloseWaits) {
        return std::unexpected(
            Error::EnvOpen{spec.name, LmdbError{LmdbError::Kind::EnvAlreadyOpen, 0, "environment still closing"}});
      }
      p.closed.wait_for(lk, kCloseWait, [&] { return !p.open.contains(key); });
      continue;
    }

    erase_if_oversized(canonical, spec, files);
    const char* readers_env = std::getenv("QUARN_LMDB_MAX_READERS");
    const std::uint32_t readers =
        max_readers_from(readers_env ? std::optional<std::string_view>(readers_env) : std::nullopt);
    if (g_before_open_hook) g_before_open_hook(canonical, attempt);
    ++attempt;
    MDB_env* env = nullptr;
    const int rc = open_environment(key, spec, readers, &env);
    if (rc == 0) {
      std::shared_ptr<PooledEnv> handle(new PooledEnv(key, env, spec));
      p.entries[key] = handle;
      p.open.insert(key);
      lk.unlock();
      check_readers(env, spec.name);
      return handle;
    }
    if ((rc == ENOENT || rc == EINVAL) && transient_retries < kMaxTransientRetries) {
      ++transient_retries;
      QLOG_DEBUG(kTarget, "transient LMDB env open error, retrying",
                 {{"path", canonical}, {"transient_retries", transient_retries}, {"error", lmdb::to_error(rc).debug()}});
      lk.unlock();
      std::this_thread::sleep_for(kTransientDelay);
      lk.lock();
      continue;
    }
    return std::unexpected(Error::EnvOpen{spec.name, lmdb::to_error(rc)});
  }
}

std::expected<MDB_dbi, Error> open_main_db(PooledEnv& env) {
  const std::string_view name = env.name();
  std::lock_guard lk(env.open_lock());
  EnvAccess access(env);
  if (access.failed()) return std::unexpected(damaged_error(name));
  MDB_dbi dbi = 0;
  {
    auto txn = lmdb::Txn::begin(env.env(), false);
    if (!txn) return std::unexpected(Error::DbStartReadTxn{name, lmdb::to_error(txn.error())});
    const int rc = mdb_dbi_open(txn->get(), nullptr, 0, &dbi);
    if (rc == 0) {
      const int crc = txn->commit();
      if (crc != 0) return std::unexpected(Error::DbCommit{name, lmdb::to_error(crc)});
      return dbi;
    }
    if (rc != MDB_NOTFOUND) return std::unexpected(Error::DbOpen{name, lmdb::to_error(rc)});
  }
  auto txn = lmdb::Txn::begin(env.env(), true);
  if (!txn) return std::unexpected(Error::DbStartWriteTxn{name, lmdb::to_error(txn.error())});
  const int rc = mdb_dbi_open(txn->get(), nullptr, MDB_CREATE, &dbi);
  if (rc != 0) return std::unexpected(Error::DbCreate{name, lmdb::to_error(rc)});
  const int crc = txn->commit();
  if (crc != 0) return std::unexpected(Error::DbCommit{name, lmdb::to_error(crc)});
  return dbi;
}

std::expected<void, Error> check_readable(PooledEnv& env, MDB_dbi dbi) {
  EnvAccess access(env);
  if (access.failed()) return std::unexpected(damaged_error(env.name()));
  auto txn = lmdb::Txn::begin(env.env(), false);
  if (txn) {
    MDB_cursor* cursor = nullptr;
    MDB_envinfo info{};
    MDB_stat stat{};
    if (mdb_cursor_open(txn->get(), dbi, &cursor) == 0 && mdb_env_info(env.env(), &info) == 0 &&
        mdb_env_stat(env.env(), &stat) == 0) {
      const auto map = reinterpret_cast<std::uintptr_t>(env.map_address());
      const std::uintptr_t map_end = map + env.map_length();
      // A value past the map's end cannot be read at all; otherwise its first and last byte tell whether
      // all of it lies inside the file, which is contiguous from the map's start.
      const auto readable = [&](const MDB_val& v) {
        const auto at = reinterpret_cast<std::uintptr_t>(v.mv_data);
        if (v.mv_size == 0 || at < map || at >= map_end) return true;
        if (v.mv_size > map_end - at) return false;
        const volatile char* bytes = static_cast<const char*>(v.mv_data);
        (void)bytes[0];
        (void)bytes[v.mv_size - 1];
        return true;
      };
      // No more records than the file has room for (a damaged tree may lead a walk in circles).
      const std::uint64_t limit = (static_cast<std::uint64_t>(info.me_last_pgno) + 1) * stat.ms_psize / 8 + 1;
      MDB_val k{}, v{};
      std::uint64_t seen = 0;
      bool in_map = true;
      for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0 && seen < limit && !access.failed();
           rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT), ++seen) {
        if (!readable(k) || !readable(v)) {
          in_map = false;
          break;
        }
      }
      if (!in_map) env.mark_damaged();
    }
    if (cursor) mdb_cursor_close(cursor);
  }
  if (access.failed()) return std::unexpected(damaged_error(env.name()));
  return {};
}

namespace testing {
void set_before_open_hook(void (*hook)(const std::filesystem::path&, int)) { g_before_open_hook = hook; }
}  // namespace testing

}  // namespace quarn_search::dbs
