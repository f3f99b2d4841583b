/*
 * Waits until the socket turns readable, then asks whether bytes are there, because readability
 * alone also signals end of input. Once bytes are known to wait, readability says nothing more
 * about the client, so the coroutine parks on a timer until it is cancelled.
 */
#include "quarn/mcp/program/client_watch.h"

#include <errno.h>

#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/net/stream_socket.h"

namespace quarn_mcp::program {

asio::awaitable<bool> client_left(asio::posix::stream_descriptor& socket, bool bytes_buffered) {
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  if (!bytes_buffered) {
    for (;;) {
      auto [ec] = co_await socket.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
      if (ec == asio::error::operation_aborted) co_return false;
      if (ec) co_return true;
      const auto waiting = platform::net::input_waiting(socket.native_handle());
      if (waiting && *waiting) break;
      // No bytes without an error is end of input; EAGAIN is a wakeup with nothing to report, so
      // the loop waits again.
      if (waiting || waiting.error() != EAGAIN) co_return true;
    }
  }
  // Bytes wait: only the cancellation ends this wait.
  asio::steady_timer idle(co_await asio::this_coro::executor);
  for (;;) {
    idle.expires_after(std::chrono::hours(24));
    auto [ec] = co_await idle.async_wait(kTuple);
    if (ec) co_return false;
  }
}

}  // namespace quarn_mcp::program
