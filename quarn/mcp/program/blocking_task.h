// One job on the blocking pool, awaited from a coroutine without holding its thread.
//
// `run_blocking(pool, job, cancel)` posts `job` and completes with its value; with the job's failure text
// when it threw ("task panicked with message …") or never ran ("task was cancelled"); or with nothing
// once `cancel` fires first (the job then finishes on its own and its value is dropped).
// Thread-safety: the job runs on a pool thread; the caller resumes on its own executor.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>

#include "common/async/cancellation.h"
#include "common/async/oneshot.h"
#include "quarn/core/error/debug_text.h"

namespace quarn_mcp::program {

template <class T>
using TaskOutcome = std::expected<T, std::string>;

template <class Job, class T = std::invoke_result_t<Job&>>
asio::awaitable<std::optional<TaskOutcome<T>>> run_blocking(asio::any_io_executor pool, Job job,
                                                            common::async::CancellationToken cancel) {
  auto [tx, rx] = common::async::make_oneshot<TaskOutcome<T>>();
  asio::post(pool, [job = std::move(job), tx = std::move(tx)]() mutable {
    TaskOutcome<T> outcome;
    try {
      outcome = job();
    } catch (const std::exception& e) {
      outcome = std::unexpected("task panicked with message " + quarn_search::debug_quote(e.what()));
    } catch (...) {
      outcome = std::unexpected(std::string("task panicked"));
    }
    tx.send(std::move(outcome));
  });
  auto got = co_await rx.async_receive(cancel);
  if (got) co_return std::move(*got);
  if (got.error() == common::async::RecvError::cancelled) co_return std::nullopt;
  co_return TaskOutcome<T>(std::unexpected(std::string("task was cancelled")));
}

}  // namespace quarn_mcp::program
