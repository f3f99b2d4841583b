// A `FileSystem` for tests that fails chosen calls and passes every other call to the real one.
//
// A fault is keyed by the name a call is given: the whole path for calls made with AT_FDCWD (how the
// index side calls), the entry name for calls relative to a directory. Listing and reading follow the
// descriptor: `list` fails for a directory opened under a failing name, `read` for a file opened under
// one (by open_regular or open_for_write). A read fault lets `after_bytes` bytes through first (a read that fails part-way); a listing fault
// lets `after_calls` calls through first (a listing that breaks off after its first batches), and a stat
// fault as many stat calls of its name (a file that vanishes after it was seen).
//
// The directory operations are keyed the same way: make_directory, remove, touch and open_for_write by
// the name, rename by the name it renames to (the source is often a temporary name). A sync fault has no
// name (the files synced are temporary ones): it fails the next `times` syncs, every one by default.
//
// The calls given a name (open_directory, stat, open_regular, canonical and the directory operations) are
// counted by name (`calls`), so a test can tell "not tried" from "tried and failed". Thread-safe: one
// mutex guards the faults and the counts, never held across a real call.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/fs/fs.h"

namespace platform::fs {

class FaultInjectingFileSystem : public FileSystem {
 public:
  void fail_open_directory(const std::string& name, int error) { set(open_directory_, name, {error, 0}); }
  void fail_list(const std::string& name, int error, std::size_t after_calls = 0) {
    set(list_, name, {error, after_calls});
  }
  void fail_stat(const std::string& name, int error, std::size_t after_calls = 0) {
    set(stat_, name, {error, after_calls});
  }
  void fail_open_regular(const std::string& name, int error) { set(open_regular_, name, {error, 0}); }
  void fail_read(const std::string& name, int error, std::size_t after_bytes = 0) {
    set(read_, name, {error, after_bytes});
  }
  void fail_canonical(const std::string& name, int error) { set(canonical_, name, {error, 0}); }
  void fail_make_directory(const std::string& name, int error) { set(make_directory_, name, {error, 0}); }
  void fail_rename(const std::string& to, int error) { set(rename_, to, {error, 0}); }
  void fail_remove(const std::string& name, int error) { set(remove_, name, {error, 0}); }
  void fail_open_for_write(const std::string& name, int error) { set(open_for_write_, name, {error, 0}); }
  void fail_touch(const std::string& name, int error) { set(touch_, name, {error, 0}); }
  static constexpr std::size_t kAlways = static_cast<std::size_t>(-1);
  void fail_sync(int error, std::size_t times = kAlways) {
    std::lock_guard lock(mu_);
    sync_ = {error, times};
  }
  std::size_t sync_calls() const {
    std::lock_guard lock(mu_);
    return sync_calls_;
  }
  // Named calls made with `name` (any kind), faulted or not.
  std::size_t calls(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(name);
    return it == calls_.end() ? 0 : it->second;
  }

  int open_directory(int dir_fd, const char* name, bool no_follow = false) noexcept override {
    Fault f = take(open_directory_, name);
    if (f.error) return -f.error;
    const int fd = FileSystem::open_directory(dir_fd, name, no_follow);
    if (fd >= 0) track(list_, name, fd);
    return fd;
  }
  long list(int dir_fd, char* buf, std::size_t size) noexcept override {
    {
      std::lock_guard lock(mu_);
      if (auto it = open_list_.find(dir_fd); it != open_list_.end()) {
        Fault& f = it->second;
        if (f.budget == 0) return -f.error;
        --f.budget;
      }
    }
    return FileSystem::list(dir_fd, buf, size);
  }
  int stat(int dir_fd, const char* name, bool follow, unsigned fields, FileStat& out) noexcept override {
    Fault f = take(stat_, name, true);
    return f.error ? -f.error : FileSystem::stat(dir_fd, name, follow, fields, out);
  }
  int open_regular(int dir_fd, const char* name, bool no_follow) noexcept override {
    Fault f = take(open_regular_, name);
    if (f.error) return -f.error;
    const int fd = FileSystem::open_regular(dir_fd, name, no_follow);
    if (fd >= 0) track(read_, name, fd);
    return fd;
  }
  long read(int fd, void* buf, std::size_t size) noexcept override {
    {
      std::lock_guard lock(mu_);
      if (auto it = open_read_.find(fd); it != open_read_.end()) {
        Fault& f = it->second;
        if (f.budget == 0) return -f.error;
        if (size > f.budget) size = f.budget;
      }
    }
    const long n = FileSystem::read(fd, buf, size);
    if (n > 0) {
      std::lock_guard lock(mu_);
      if (auto it = open_read_.find(fd); it != open_read_.end()) it->second.budget -= static_cast<std::size_t>(n);
    }
    return n;
  }
  void close(int fd) noexcept override {
    {
      std::lock_guard lock(mu_);
      open_list_.erase(fd);
      open_read_.erase(fd);
    }
    FileSystem::close(fd);
  }
  std::expected<std::string, int> canonical(const char* path) override {
    Fault f = take(canonical_, path);
    if (f.error) return std::unexpected(f.error);
    return FileSystem::canonical(path);
  }
  int make_directory(int dir_fd, const char* name, unsigned mode) noexcept override {
    Fault f = take(make_directory_, name);
    return f.error ? -f.error : FileSystem::make_directory(dir_fd, name, mode);
  }
  int rename(int from_dir_fd, const char* from, int to_dir_fd, const char* to) noexcept override {
    Fault f = take(rename_, to);
    return f.error ? -f.error : FileSystem::rename(from_dir_fd, from, to_dir_fd, to);
  }
  int remove(int dir_fd, const char* name) noexcept override {
    Fault f = take(remove_, name);
    return f.error ? -f.error : FileSystem::remove(dir_fd, name);
  }
  int open_for_write(int dir_fd, const char* name, WriteOpen how, unsigned mode = 0600) noexcept override {
    Fault f = take(open_for_write_, name);
    if (f.error) return -f.error;
    const int fd = FileSystem::open_for_write(dir_fd, name, how, mode);
    if (fd >= 0) track(read_, name, fd);
    return fd;
  }
  int touch(int dir_fd, const char* name) noexcept override {
    Fault f = take(touch_, name);
    return f.error ? -f.error : FileSystem::touch(dir_fd, name);
  }
  int sync(int fd) noexcept override {
    {
      std::lock_guard lock(mu_);
      ++sync_calls_;
      if (sync_.error != 0 && sync_.budget > 0) {
        if (sync_.budget != kAlways) --sync_.budget;
        return -sync_.error;
      }
    }
    return FileSystem::sync(fd);
  }
  int close_checked(int fd) noexcept override {
    {
      std::lock_guard lock(mu_);
      open_list_.erase(fd);
      open_read_.erase(fd);
    }
    return FileSystem::close_checked(fd);
  }

 private:
  struct Fault {
    int error = 0;
    std::size_t budget = 0;  // calls (listing, stat) or bytes (reading) let through first
  };
  using Faults = std::map<std::string, Fault, std::less<>>;

  void set(Faults& faults, const std::string& name, Fault f) {
    std::lock_guard lock(mu_);
    faults[name] = f;
  }
  // Counts the call and returns its fault (error 0: none); with `spend`, a budget left lets this call
  // through and shrinks.
  Fault take(Faults& faults, const char* name, bool spend = false) {
    std::lock_guard lock(mu_);
    ++calls_[name];
    auto it = faults.find(std::string_view(name));
    if (it == faults.end()) return Fault{};
    if (spend && it->second.budget > 0) {
      --it->second.budget;
      return Fault{};
    }
    return it->second;
  }
  // Remembers a descriptor whose listing or reads are to fail.
  void track(const Faults& faults, const char* name, int fd) {
    std::lock_guard lock(mu_);
    auto it = faults.find(std::string_view(name));
    if (it == faults.end()) return;
    (&faults == &list_ ? open_list_ : open_read_)[fd] = it->second;
  }

  mutable std::mutex mu_;
  Faults open_directory_, list_, stat_, open_regular_, read_, canonical_;
  Faults make_directory_, rename_, remove_, open_for_write_, touch_;
  Fault sync_;  // budget: the syncs still to fail
  std::size_t sync_calls_ = 0;
  std::map<int, Fault> open_list_, open_read_;  // by descriptor, while it is open
  std::map<std::string, std::size_t, std::less<>> calls_;
};

}  // namespace platform::fs
