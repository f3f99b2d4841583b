// A wake-up another thread can send to a thread waiting for input: the waiting thread watches its input
// and the event together (`wait_readable`), and `notify` ends that wait, now or at the next one.
//
// Contract: `make` fails only when the system has no descriptor to give (the errno). `notify` is
// async-signal-safe and never blocks; once notified, the event stays set. Errors are errno values.
// Thread safety: `notify` from any thread while one thread waits.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>

#include <cstdint>
#include <expected>

#include "platform/io/io.h"
#include "platform/io/unique_fd.h"

namespace platform::io {

class WakeEvent {
 public:
  static std::expected<WakeEvent, int> make() noexcept {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return WakeEvent(fd);
  }

  int fd() const noexcept { return fd_.get(); }

  void notify() noexcept {
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot block or fall short (short of 2^64 - 2 notifications).
    (void)write_some(fd_.get(), std::string_view(reinterpret_cast<const char*>(&one), sizeof one), Kind::other);
  }

 private:
  explicit WakeEvent(int fd) noexcept : fd_(fd) {}
  UniqueFd fd_;
};

enum class Readiness { input, woken };

// Waits until `fd` has input (or its end, or an error to read) or `wake` is notified; a notified event
// wins over waiting input.
inline std::expected<Readiness, int> wait_readable(int fd, const WakeEvent& wake) noexcept {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
  if (const auto ready = wait(fds, -1); !ready) return std::unexpected(ready.error());
  return fds[1].revents != 0 ? Readiness::woken : Readiness::input;
}

}  // namespace platform::io
