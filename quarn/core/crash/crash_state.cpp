/*
 * Holds a write-once log path behind a mutex and the crash descriptor in an atomic, so that a
 * signal handler can read the descriptor without taking a lock.
 */
#include "quarn/core/crash/crash_state.h"

#include <atomic>
#include <mutex>

#include "platform/fs/fs.h"

namespace quarn_search::crash {
namespace {

std::mutex path_mu;
std::optional<std::string> recorded_path;
std::atomic<int> fd{-1};

}  // namespace

std::pair<std::string, bool> record_log_path(std::string path) {
  std::lock_guard<std::mutex> g(path_mu);
  if (recorded_path) return {*recorded_path, false};
  recorded_path = std::move(path);
  return {*recorded_path, true};
}

std::optional<std::string> log_path() {
  std::lock_guard<std::mutex> g(path_mu);
  return recorded_path;
}

void replace_crash_fd(int new_fd) {
  // Swapping before closing means later loads already get the new descriptor.
  const int old = fd.exchange(new_fd);
  if (old >= 0) platform::fs::system().close(old);
}

int crash_fd() { return fd.load(); }

}  // namespace quarn_search::crash
