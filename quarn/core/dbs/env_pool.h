// The process-wide pool of LMDB environments of the search library's stores: one open environment per
// canonical directory, shared by every store that opens it while any holder is alive.
//
// Contract
// - `SharedEnv::get_or_open(dir, spec)` creates `dir` (and parents), canonicalises it and returns the live
//   `PooledEnv` of that path when there is one (same name, map size and max named databases; otherwise
//   `Error::EnvSpecMismatch`). Else it opens a fresh environment: an oversized data file is erased first
//   (see `erase_if_oversized`), the reader-slot count comes from QUARN_LMDB_MAX_READERS (see
//   `max_readers_from`), "not found"/"invalid input" failures are retried 8 times 50 ms apart, and stale
//   reader slots of dead processes are reclaimed after the open. A directory that cannot be made canonical
//   fails with `Error::EnvOpen` (an I/O error with its errno) and opens nothing.
// - An environment closes when its last `PooledEnv` handle is dropped. A new open of the same path waits
//   (up to 100 waits of at most 100 ms) until the previous environment of that path has closed, because
//   one process must never hold two LMDB environments of one directory.
// - `erase_if_oversized` removes "data.mdb" and "lock.mdb" of a data file larger than the cap only when
//   no other process holds the environment (a write lock on the first byte of "lock.mdb", the byte every
//   LMDB opener keeps read-locked, is taken for the removal). Removing them under a live process would
//   break LMDB's cross-process locking, so a held environment is logged and kept. A data file whose size
//   cannot be read is kept without a message (the open that follows reports what is wrong with it).
// - The canonical form and the data file's size are read through a `platform::fs::FileSystem` (null: the
//   real one; tests make them fail). Creating the directory, the lock probe, the removal and everything
//   LMDB does itself use the system directly.
// - Before LMDB opens an environment, the blocks of its reader table ("lock.mdb", created when missing)
//   are allocated without changing the file's size: LMDB writes that table through a shared mapping, and a
//   write to a page the file system cannot allocate is a SIGBUS, not an error. A file system without room
//   fails the open with `Error::EnvOpen` (ENOSPC or EDQUOT); one that cannot allocate ahead leaves it to LMDB.
// - Damage: every read of an environment's data map goes through an `EnvAccess`, which guards the map (see
//   platform/mapping/read_scope.h). A read that faults marks the environment damaged for good (logged once); from then on
//   every access fails at once with `damaged_error`, and nothing read in the faulting access is committed.
//   `check_readable` walks every record of a database once, so that a store damaged on disk fails its open.
// Thread-safety: every function may be called from any thread. One mutex guards the pool; it is held
// across one open attempt and released before every wait and before the reader check.
#pragma once

#include <lmdb.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mapping/read_scope.h"
#include "quarn/core/error/error.h"

namespace platform::fs {
class FileSystem;
}

namespace quarn_search::dbs {

struct EnvSpec {
  std::string_view name;  // the store's name in messages: "frecency", "query"
  std::uint64_t map_size = 0;
  std::uint64_t size_cap = 0;
  std::uint32_t max_dbs = 0;  // 0 leaves LMDB's default (only the unnamed main database)
};

inline constexpr std::uint8_t kHealthy = 0;
inline constexpr std::uint8_t kUnhealthy = 2;

class PooledEnv {
 public:
  PooledEnv(const PooledEnv&) = delete;
  PooledEnv& operator=(const PooledEnv&) = delete;
  ~PooledEnv();  // unregisters the pool entry, then closes the environment

  const std::string& path() const { return path_; }
  MDB_env* env() const { return env_; }
  std::string_view name() const { return name_; }
  std::uint64_t map_size() const { return map_size_; }
  std::uint32_t max_dbs() const { return max_dbs_; }

  // Shared with every store opened on this environment: kHealthy until a store marks it kUnhealthy.
  std::atomic<std::uint8_t>& health() { return health_; }
  // Held by a store while it opens or creates its database.
  std::mutex& open_lock() { return open_lock_; }
  // The clean-up thread exchanges it with 1 and purges only when it was 0: one purge per opened environment.
  std::atomic<std::uint8_t>& purge_claimed() { return purge_claimed_; }
  // Writes that were dropped because the map was full (after a purge and one retry).
  std::atomic<std::uint64_t>& dropped_writes() { return dropped_writes_; }
  // Whether a read of the data map faulted; see the contract above.
  bool damaged() const { return damaged_.load(std::memory_order_acquire); }
  void mark_damaged();
  // The data map LMDB reads through (fixed for the environment's life).
  const void* map_address() const { return map_address_; }
  std::size_t map_length() const { return map_length_; }

 private:
  friend class SharedEnv;
  PooledEnv(std::string path, MDB_env* env, const EnvSpec& spec);

  std::string path_;
  MDB_env* env_;
  std::string_view name_;
  std::uint64_t map_size_;
  std::uint32_t max_dbs_;
  std::atomic<std::uint8_t> health_{kHealthy};
  std::mutex open_lock_;
  std::atomic<std::uint8_t> purge_claimed_{0};
  std::atomic<std::uint64_t> dropped_writes_{0};
  std::atomic<bool> damaged_{false};
  const void* map_address_ = nullptr;
  std::size_t map_length_ = 0;
};

// One access of a store to its environment: guards the data map on this thread while it lives and marks
// the environment damaged at its end when a read faulted.
class EnvAccess {
 public:
  explicit EnvAccess(PooledEnv& env) : env_(env), scope_(env.map_address(), env.map_length()) {}
  ~EnvAccess() {
    if (scope_.faulted()) env_.mark_damaged();
  }
  EnvAccess(const EnvAccess&) = delete;
  EnvAccess& operator=(const EnvAccess&) = delete;

  // The environment was damaged before, or a read of this access faulted: discard what was read.
  bool failed() const { return scope_.faulted() || env_.damaged(); }

 private:
  PooledEnv& env_;
  platform::mapping::MappingReadScope scope_;
};

// The error of every access to a damaged environment.
Error damaged_error(std::string_view name);

class SharedEnv {
 public:
  static std::expected<std::shared_ptr<PooledEnv>, Error> get_or_open(const std::filesystem::path& dir,
                                                                       const EnvSpec& spec,
                                                                       platform::fs::FileSystem* files = nullptr);
};

inline constexpr std::uint32_t kDefaultMaxReaders = 1024;

// Reader slots for a QUARN_LMDB_MAX_READERS value (absent when unset): a decimal unsigned 32-bit number
// after trimming white space, with an optional leading "+", used when it is above 125; otherwise 1024.
std::uint32_t max_readers_from(std::optional<std::string_view> value);

// The size-cap check done before an environment of `dir` is opened; see the contract above.
void erase_if_oversized(const std::filesystem::path& dir, const EnvSpec& spec,
                        platform::fs::FileSystem* files = nullptr);

// Opens the unnamed main database of `env` under its open lock, creating it when missing.
std::expected<MDB_dbi, Error> open_main_db(PooledEnv& env);

// Reads every key and value of `dbi` once; fails with `damaged_error` only when the environment is or
// becomes damaged (other read errors are left to the store's own calls).
std::expected<void, Error> check_readable(PooledEnv& env, MDB_dbi dbi);

namespace testing {
// Called before every environment open attempt with the attempt's directory (tests make a transient
// failure with it). Not thread-safe to set while opens run.
void set_before_open_hook(void (*hook)(const std::filesystem::path& dir, int attempt));
}  // namespace testing

}  // namespace quarn_search::dbs
