/*
 * Wakes a waiting coroutine by cancelling a timer that would not expire in practice, and joins two
 * tokens into one that either can cancel.
 */
#include "transport/core/pipe/stop_wait.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

namespace tovanik::transport::pipe {

asio::awaitable<void> stopped(common::async::CancellationToken token) {
  if (token.is_cancelled()) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  // Posted, not called directly, so that the cancel runs on the strand once the wait has begun;
  // the shared pointer keeps the timer alive for a late post.
  auto registration = token.on_cancel([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  std::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

EitherStop either(const common::async::CancellationToken& first, const common::async::CancellationToken& second) {
  EitherStop out{first.child(), {}};
  out.second = second.on_cancel([token = out.token] { token.cancel(); });
  return out;
}

}  // namespace tovanik::transport::pipe
