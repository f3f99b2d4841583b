/*
 * Default way for a session record to hand out its index: the current one at once, or with a
 * deadline, polled until it is ready. It builds on `current_index` alone.
 */
#include "quarn/mcp/service/index_registry.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quarn_mcp {

asio::awaitable<std::expected<SessionIndex, IndexAccessError>> SessionRecord::acquire_index(
    std::optional<Deadline> deadline) {
  auto index = current_index();
  if (!index) {
    co_return std::unexpected(
        IndexAccessError{IndexAccessError::Kind::Service, quarn_service::ServiceError::registry_unavailable(), {}});
  }
  if (!deadline) co_return std::move(*index);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Readiness is tested before the deadline, so a ready index is returned even when time is up.
  // With 50 ms left, the tests fall at about 0, 20, 40 and 60 ms, and the last gives Building.
  while (!(index->ready && index->ready())) {
    if (std::chrono::steady_clock::now() >= *deadline) {
      co_return std::unexpected(IndexAccessError{IndexAccessError::Kind::Building, {}, {}});
    }
    timer.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(IndexAccessError{IndexAccessError::Kind::Building, {}, {}});
    if (auto again = current_index()) index = std::move(again);
  }
  co_return std::move(*index);
}

}  // namespace quarn_mcp
