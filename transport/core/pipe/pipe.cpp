#include "transport/core/pipe/pipe.h"

// GCC 12 reports the frame deallocation of some Asio coroutines as mismatched (a false positive of its
// coroutine lowering; Asio allocates and frees the frame with its own matched pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <exception>
#include <memory>
#include <span>

#include "transport/core/pipe/stop_wait.h"

namespace tovanik::transport::pipe {

namespace {

using namespace asio::experimental::awaitable_operators;

// Each direction answers whether it ended cleanly; a false answer ends the join (the other direction
// is then cancelled where it stands).
asio::awaitable<bool> upstream(asio::ip::tcp::socket& tcp, p2p::SendStream& send, const std::vector<std::uint8_t>& head,
                               const common::async::CancellationToken& stop, bool tcp_ended) {
  if (!head.empty()) {
    if (stop.is_cancelled()) co_return false;
    if (!co_await send.write_all(head)) co_return false;
  }
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(tcp_ended ? 0 : kBufferSize);
  while (!tcp_ended) {
    std::error_code ec;
    const std::size_t n =
        co_await tcp.async_read_some(asio::buffer(buffer.get(), kBufferSize), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) co_return false;
    if (stop.is_cancelled()) co_return false;
    if (!co_await send.write_all(std::span<const std::uint8_t>(buffer.get(), n))) co_return false;
  }
  if (stop.is_cancelled()) co_return false;
  send.finish();
  co_return true;
}

asio::awaitable<bool> downstream(asio::ip::tcp::socket& tcp, p2p::RecvStream& recv,
                                 const common::async::CancellationToken& stop) {
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  // Writes in place must never block the strand (see below).
  std::error_code mode;
  tcp.non_blocking(true, mode);
  if (mode) co_return false;
  for (;;) {
    auto n = co_await recv.read_some(std::span<std::uint8_t>(buffer.get(), kBufferSize));
    if (!n) co_return false;
    if (*n == 0) break;
    if (stop.is_cancelled()) co_return false;
    // The socket usually takes it all at once: written in place, without the round through the
    // scheduler an asynchronous write's completion takes. What it does not take waits for room.
    std::error_code ec;
    std::size_t written = tcp.write_some(asio::buffer(buffer.get(), *n), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      written = 0;
    }
    if (ec) co_return false;
    if (written < *n) {
      co_await asio::async_write(tcp, asio::buffer(buffer.get() + written, *n - written),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
  }
  std::error_code ec;
  tcp.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return !ec;
}

// Cancels the other direction as soon as one ends unclean (or with an exception, e.g. a cancellation
// raised inside it).
struct UntilOneFails {
  asio::cancellation_type_t operator()(const std::exception_ptr& failure, bool clean) const {
    return failure || !clean ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

// True when both directions ended cleanly.
asio::awaitable<bool> join(asio::ip::tcp::socket& tcp, p2p::SendStream& send, p2p::RecvStream& recv,
                           const std::vector<std::uint8_t>& head, const common::async::CancellationToken& stop,
                           bool tcp_ended) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, up_failure, up_clean, down_failure, down_clean] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, upstream(tcp, send, head, stop, tcp_ended), asio::experimental::deferred),
          asio::co_spawn(executor, downstream(tcp, recv, stop), asio::experimental::deferred))
          .async_wait(UntilOneFails{}, asio::use_awaitable);
  (void)order;
  co_return !up_failure && !down_failure && up_clean && down_clean;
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
