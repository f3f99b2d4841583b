#include "quarn/mcp/relay.h"

#include <errno.h>

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>

#include "platform/io/io.h"
#include "quarn/core/log/logger.h"

namespace quarn_mcp {

using quarn_search::IoError;
using quarn_service::ClientError;
using Clock = std::chrono::steady_clock;

namespace {

namespace ev = platform::io::event;

constexpr const char* kTarget = "quarn_mcp::client";
constexpr std::size_t kChunk = 64 * 1024;

// How one output descriptor is written without ever waiting inside the write: sockets per call with
// MSG_DONTWAIT; descriptors already non-blocking as they are; a blocking pipe at most PIPE_BUF bytes once
// poll reported room (a pipe that is not full takes that much at once); anything else (regular files,
// devices) as much as it takes.
struct Output {
  int fd = -1;
  bool socket = false;
  bool non_blocking = false;
  bool capped = false;

  bool never_waits() const { return socket || non_blocking; }

  static Output of(int fd) {
    Output o{fd, false, false, false};
    const auto d = platform::io::describe(fd);
    if (!d) return o;
    o.socket = d->socket;
    o.non_blocking = d->non_blocking;
    o.capped = d->fifo && !o.non_blocking;
    return o;
  }

  // Bytes taken (0 when the descriptor is full for now), or the error.
  std::expected<std::size_t, IoError> write_some(const char* data, std::size_t size) const {
    if (capped) size = std::min(size, platform::io::kPipeAtomicBytes);
    const auto n = platform::io::write_some(fd, std::string_view(data, size),
                                            socket ? platform::io::Kind::socket : platform::io::Kind::other, socket);
    if (!n) {
      if (n.error() == EAGAIN || n.error() == EWOULDBLOCK) return 0;
      return std::unexpected(IoError::from_errno(n.error()));
    }
    if (*n == 0) return std::unexpected(IoError::custom("write zero", EIO));
    return *n;
  }
};

// One direction's bytes: read in one go when empty, written out in as many pieces as the output takes.
struct Pending {
  std::string bytes;
  std::size_t at = 0;
  bool empty() const { return at == bytes.size(); }
};

// Reads at most `size` bytes into `pending`: false at end of input; nothing read when nothing waits.
std::expected<bool, IoError> read_into(int fd, Pending& pending, std::size_t size) {
  pending.bytes.resize(size);
  pending.at = 0;
  const auto n = platform::io::read_some(fd, pending.bytes.data(), size);
  if (!n && n.error() != EAGAIN && n.error() != EWOULDBLOCK) return std::unexpected(IoError::from_errno(n.error()));
  pending.bytes.resize(n ? *n : 0);
  return !n || *n > 0;
}

}  // namespace

// Each direction has one bounded buffer and moves on its own: input is read only while the bytes read
// before are on their way, and no write ever waits for room, so a full socket toward the service never
// stops answers from reaching standard output, nor the reverse.
std::expected<RelayEnd, ClientError> relay(quarn_service::ServiceConnection& connection, const RelaySettings& s) {
  const bool watchable = s.recorded_parent >= 2;
  if (watchable) {
    QLOG_INFO(kTarget, "Watching client parent", {{"pid", static_cast<std::int64_t>(s.recorded_parent)}});
  } else {
    QLOG_WARN(kTarget, "Parent process liveness detection unavailable; idle timeout will exit unconditionally");
  }
  const int sock = connection.fd();
  const Output to_service{sock, true, false, false};
  const Output to_client = Output::of(s.output_fd);
  Pending up, down;  // standard input -> socket, socket -> standard output
  up.bytes.reserve(kChunk);
  auto& reader = connection.reader();
  if (const auto early = reader.buffered(); !early.empty()) {
    down.bytes.assign(early.data(), early.size());
    reader.consume(early.size());
  }
  down.bytes.reserve(std::max(kChunk, down.bytes.size()));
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
    // A descriptor with nothing to wait for is left out (-1), so a hang-up it reports cannot spin the loop.
    const short sock_events = static_cast<short>((down.empty() ? ev::readable : 0) | (up.empty() ? 0 : ev::writable));
    platform::io::Watched fds[4] = {{up.empty() ? s.input_fd : -1, ev::readable, 0},
                                    {sock_events ? sock : -1, sock_events, 0},
                                    {down.empty() ? -1 : s.output_fd, ev::writable, 0},
                                    {s.interrupt_fd, ev::readable, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
    const auto ready = platform::io::wait_ready(std::span(fds, s.interrupt_fd >= 0 ? 4 : 3),
                                                static_cast<int>(std::max<long long>(0, wait.count())) + 1);
    if (!ready) return std::unexpected(ClientError::from_io(IoError::from_errno(ready.error())));
    if (*ready == 0) continue;
    if (s.interrupt_fd >= 0 && (fds[3].got & (ev::readable | ev::hung_up | ev::error))) return RelayEnd::Interrupted;
    constexpr short kAny = ev::readable | ev::writable | ev::hung_up | ev::error | ev::invalid;

    // Standard input -> buffer.
    if (fds[0].got & kAny) {
      const auto more = read_into(s.input_fd, up, kChunk);
      if (!more) return std::unexpected(ClientError::from_io(more.error()));
      if (!*more) return RelayEnd::InputEnded;
    }
    // Socket -> buffer, or the service's end.
    if (down.empty() && (fds[1].got & (ev::readable | ev::hung_up | ev::error | ev::invalid))) {
      const auto more = read_into(sock, down, kChunk);
      if (!more) return std::unexpected(ClientError::from_io(more.error()));
      if (!*more) return std::unexpected(ClientError::disconnected());
    }
    // Buffers -> outputs, as much as each takes now; an output that could wait inside a write is written
    // only once poll reported room.
    const bool client_room = to_client.never_waits() || (fds[2].got & kAny);
    for (auto [pending, out, room] : {std::tuple{&up, &to_service, true}, std::tuple{&down, &to_client, client_room}}) {
      if (pending->empty() || !room) continue;
      auto n = out->write_some(pending->bytes.data() + pending->at, pending->bytes.size() - pending->at);
      if (!n) return std::unexpected(ClientError::from_io(n.error()));
      pending->at += *n;
      if (*n != 0) last_activity = Clock::now();
    }
  }
}

}  // namespace quarn_mcp
