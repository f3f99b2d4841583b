#include "quarn/mcp/relay.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "quarn/core/log/logger.h"

namespace quarn_mcp {

using quarn_search::IoError;
using quarn_service::ClientError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "quarn_mcp::client";
constexpr std::size_t kChunk = 64 * 1024;

// Writes all of `data`, waiting out a full non-blocking descriptor. Sockets are written with send() and
// MSG_NOSIGNAL, so a closed peer gives EPIPE and never SIGPIPE, even when the process did not ignore it.
std::expected<void, IoError> write_all(int fd, const char* data, std::size_t size, bool socket) {
  while (size > 0) {
    const ssize_t n = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return std::unexpected(IoError::custom("write zero", EIO));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

std::expected<RelayEnd, ClientError> relay(quarn_service::ServiceConnection& connection, const RelaySettings& s) {
  const bool watchable = s.recorded_parent >= 2;
  if (watchable) {
    QLOG_INFO(kTarget, "Watching client parent", {{"pid", static_cast<std::int64_t>(s.recorded_parent)}});
  } else {
    QLOG_WARN(kTarget, "Parent process liveness detection unavailable; idle timeout will exit unconditionally");
  }
  auto& reader = connection.reader();
  if (const auto early = reader.buffered(); !early.empty()) {
    if (auto w = write_all(s.output_fd, early.data(), early.size(), false); !w) return std::unexpected(ClientError::from_io(w.error()));
    reader.consume(early.size());
  }
  std::string buffer(kChunk, '\0');
  auto last_activity = Clock::now();
  auto next_tick = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (now >= next_tick) {
      if (watchable) {
        if (s.parent_id && s.parent_id() != s.recorded_parent) {
          QLOG_INFO(kTarget, "Parent process (pid " + std::to_string(s.recorded_parent) + ") exited, shutting down");
          std::this_thread::sleep_for(s.parent_grace);
          return RelayEnd::ParentGone;
        }
      } else if (s.idle_timeout_secs != 0 &&
                 std::max(now - last_activity, Clock::duration::zero()) >= std::chrono::seconds(s.idle_timeout_secs)) {
        QLOG_INFO(kTarget, "Exiting due to inactivity", {{"idle_timeout_secs", s.idle_timeout_secs}});
        return RelayEnd::Inactive;
      }
      next_tick = now + s.tick;
    }
    pollfd fds[3] = {{s.input_fd, POLLIN, 0}, {connection.fd(), POLLIN, 0}, {s.interrupt_fd, POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
    const int ready = ::poll(fds, s.interrupt_fd >= 0 ? 3 : 2, static_cast<int>(std::max<long long>(0, wait.count())) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ClientError::from_io(IoError::from_errno(errno)));
    }
    if (ready == 0) continue;
    if (s.interrupt_fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) return RelayEnd::Interrupted;
    // Examine the two copies starting from either side, so neither can starve the other.
    const int order = static_cast<int>(Clock::now().time_since_epoch().count() & 1);
    for (int k = 0; k < 2; ++k) {
      const int which = (order + k) % 2;
      if (!(fds[which].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      const int from = which == 0 ? s.input_fd : connection.fd();
      ssize_t n;
      do {
        n = ::read(from, buffer.data(), buffer.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) return std::unexpected(ClientError::from_io(IoError::from_errno(errno)));
      if (which == 0) {
        if (n == 0) return RelayEnd::InputEnded;
        if (auto w = write_all(connection.fd(), buffer.data(), static_cast<std::size_t>(n), true); !w)
          return std::unexpected(ClientError::from_io(w.error()));
      } else {
        if (n == 0) return std::unexpected(ClientError::disconnected());
        if (auto w = write_all(s.output_fd, buffer.data(), static_cast<std::size_t>(n), false); !w)
          return std::unexpected(ClientError::from_io(w.error()));
      }
      last_activity = Clock::now();
    }
  }
}

}  // namespace quarn_mcp
