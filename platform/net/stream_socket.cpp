/*
 * Wraps single socket calls, turning a failure into its errno and keeping no state between calls.
 */
#include "platform/net/stream_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace platform::net {

std::expected<void, int> shut_down(int fd, Direction which) noexcept {
  const int how = which == Direction::send ? SHUT_WR : which == Direction::receive ? SHUT_RD : SHUT_RDWR;
  if (::shutdown(fd, how) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> set_receive_timeout(int fd, std::chrono::milliseconds wait) noexcept {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  // What is left after whole seconds becomes microseconds: 1500 ms gives tv_sec 1 and tv_usec
  // 500000.
  tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(errno);
  return {};
}

std::expected<bool, int> input_waiting(int fd) noexcept {
  for (;;) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // On a stream, a one-byte peek returns 0 only at the end of input, so zero is an answer here.
    if (n >= 0) return n > 0;
    if (errno != EINTR) return std::unexpected(errno == EWOULDBLOCK ? EAGAIN : errno);
  }
}

}  // namespace platform::net
