#include "transport/core/pipe/pipe.h"

// GCC 12 reports the frame deallocation of some Asio coroutines as mismatched (a false positive of its
// coroutine lowering; Asio allocates and frees the frame with its own matched pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <memory>
#include <span>

#include "transport/core/pipe/stop_wait.h"

namespace tovanik::transport::pipe {

namespace {

using namespace asio::experimental::awaitable_operators;

// Thrown by a direction to end the join (the other direction is then cancelled where it stands).
struct DirectionFailed {};

asio::awaitable<void> upstream(asio::ip::tcp::socket& tcp, p2p::SendStream& send, const std::vector<std::uint8_t>& head,
                               const common::async::CancellationToken& stop, bool tcp_ended) {
  if (!head.empty()) {
    if (stop.is_cancelled()) throw DirectionFailed{};
    if (!co_await send.write_all(head)) throw DirectionFailed{};
  }
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(tcp_ended ? 0 : kBufferSize);
  while (!tcp_ended) {
    std::error_code ec;
    const std::size_t n =
        co_await tcp.async_read_some(asio::buffer(buffer.get(), kBufferSize), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) throw DirectionFailed{};
    if (stop.is_cancelled()) throw DirectionFailed{};
    if (!co_await send.write_all(std::span<const std::uint8_t>(buffer.get(), n))) throw DirectionFailed{};
  }
  if (stop.is_cancelled()) throw DirectionFailed{};
  send.finish();
}

asio::awaitable<void> downstream(asio::ip::tcp::socket& tcp, p2p::RecvStream& recv,
                                 const common::async::CancellationToken& stop) {
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  for (;;) {
    auto n = co_await recv.read_some(std::span<std::uint8_t>(buffer.get(), kBufferSize));
    if (!n) throw DirectionFailed{};
    if (*n == 0) break;
    if (stop.is_cancelled()) throw DirectionFailed{};
    std::error_code ec;
    co_await asio::async_write(tcp, asio::buffer(buffer.get(), *n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw DirectionFailed{};
  }
  std::error_code ec;
  tcp.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) throw DirectionFailed{};
}

// True when both directions ended cleanly.
asio::awaitable<bool> join(asio::ip::tcp::socket& tcp, p2p::SendStream& send, p2p::RecvStream& recv,
                           const std::vector<std::uint8_t>& head, const common::async::CancellationToken& stop,
                           bool tcp_ended) {
  try {
    co_await (upstream(tcp, send, head, stop, tcp_ended) && downstream(tcp, recv, stop));
    co_return true;
  } catch (...) {
    co_return false;
  }
}

}  // namespace

void reset(asio::ip::tcp::socket& tcp, p2p::SendStream& send, p2p::RecvStream& recv) {
  send.reset(kAbortCode);
  recv.stop(kAbortCode);
  std::error_code ec;
  tcp.set_option(asio::socket_base::linger(true, 0), ec);
}

asio::awaitable<void> pipe(asio::ip::tcp::socket tcp, p2p::SendStream send, p2p::RecvStream recv,
                           std::vector<std::uint8_t> head, common::async::CancellationToken stop, bool tcp_ended) {
  bool clean = false;
  if (!stop.is_cancelled()) {
    auto outcome = co_await (stopped(stop) || join(tcp, send, recv, head, stop, tcp_ended));
    clean = outcome.index() == 1 && std::get<1>(outcome);
  }
  if (!clean) reset(tcp, send, recv);
  std::error_code ec;
  tcp.close(ec);
}

}  // namespace tovanik::transport::pipe
