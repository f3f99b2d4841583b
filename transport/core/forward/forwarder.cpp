/*
 * Accepts connections from the endpoint, admits each by its peer's key and joins its streams to
 * new TCP connections to the target. run spawns one connection task per accepted connection, and
 * that task spawns one stream task per stream through start_stream. Waits race against
 * pipe::stopped(generation), placed first in each ||, so index 0 of the result means the
 * generation ended. The stream counter is shared with the admission entry, which is how admission
 * tells an idle connection from a busy one.
 */
#include "transport/core/forward/forwarder.h"

// GCC 12 reports the frame deallocation of some Asio coroutines as mismatched (a false positive of its
// coroutine lowering; Asio allocates and frees the frame with its own matched pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/core/p2p/strand.h"
#include "transport/core/pipe/pipe.h"
#include "transport/core/pipe/stop_wait.h"

namespace tovanik::transport::forward {

namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  std::error_code ec;
  // The error goes into ec, so a cancelled wait ends quietly instead of throwing when another
  // branch of the || wins.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::error_code> connect(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint target) {
  std::error_code ec;
  co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<std::optional<p2p::BiStream>> next_stream(p2p::Connection& connection) {
  auto bi = co_await connection.accept_bi();
  if (!bi) co_return std::nullopt;
  co_return std::move(*bi);
}

// Keeps the connection's stream counter right however the stream task ends.
struct InFlight {
  StreamCounter counter;
  ~InFlight() { counter->fetch_sub(1); }
};

asio::awaitable<void> stream(p2p::BiStream bi, asio::ip::tcp::endpoint target, common::async::CancellationToken generation,
                             StreamCounter counter) {
  // Takes over the count that start_stream added, so each way out of this coroutine gives it back.
  InFlight in_flight{std::move(counter)};
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connected = co_await (pipe::stopped(generation) || connect(socket, target));
  // Index 1 holds the error code of connect, so a set code means the target was not reached.
  if (connected.index() == 0 || std::get<1>(connected)) {
    bi.send.reset(pipe::kAbortCode);
    bi.recv.stop(pipe::kAbortCode);
    co_return;
  }
  std::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  co_await pipe::pipe(std::move(socket), std::move(bi.send), std::move(bi.recv), {}, generation);
}

void start_stream(p2p::BiStream bi, const asio::ip::tcp::endpoint& target, const common::async::CancellationToken& generation,
                  const StreamCounter& counter) {
  // Counted before the task is spawned, so admission already sees the connection as busy while the
  // stream's coroutine has yet to run.
  counter->fetch_add(1);
  // On the connection's strand: the pipe's stream reads and writes then happen in place.
  auto strand = bi.strand();
  // The strand was fetched beforehand because bi is moved away in this call.
  asio::co_spawn(strand, stream(std::move(bi), target, generation, counter), asio::detached);
}

asio::awaitable<void> connection(p2p::Connection incoming, asio::ip::tcp::endpoint target,
                                 common::async::CancellationToken generation, std::shared_ptr<AdmissionCell> cell,
                                 std::chrono::milliseconds first_stream) {
  if (generation.is_cancelled()) co_return;
  auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::expected<std::uint64_t, std::uint64_t> admitted;
  {
    // The lock covers admit alone and is released before the first co_await, since a mutex must
    // not stay held while the coroutine is suspended.
    std::lock_guard lock(cell->mutex);
    admitted = cell->admission.admit(
        incoming.remote_id(), [c = incoming](std::uint64_t code, std::string_view reason) mutable { c.close(code, reason); },
        counter);
  }
  if (!admitted) {
    incoming.close(admitted.error(), admitted.error() == kRemoved ? kRemovedReason : kNoPlaceReason);
    co_return;
  }
  // From here on, leaving the coroutine drops the claim and removes the entry, unless it was
  // already replaced or disconnected.
  Place place(cell, *admitted);

  // Index 1 is the time limit and index 2 the first stream. An empty result at index 2 means
  // accept_bi failed, so there is nothing left to serve.
  auto first = co_await (pipe::stopped(generation) || sleep_for(first_stream) || next_stream(incoming));
  if (first.index() == 0) co_return;
  if (first.index() == 1) {
    incoming.close(kNoStream, kNoStreamReason);
    co_return;
  }
  auto& opened = std::get<2>(first);
  if (!opened) co_return;
  start_stream(std::move(*opened), target, generation, counter);
  for (;;) {
    auto next = co_await (pipe::stopped(generation) || next_stream(incoming));
    if (next.index() == 0) co_return;
    auto& bi = std::get<1>(next);
    if (!bi) co_return;
    start_stream(std::move(*bi), target, generation, counter);
  }
}

}  // namespace

asio::awaitable<void> Forwarder::run(asio::any_io_executor executor) {
  // The endpoint ignores handshakes from new peers while its ALPN list is empty, so this must come
  // before the accept loop.
  endpoint->set_alpns({std::string(kAlpn)});
  for (;;) {
    auto next = co_await (pipe::stopped(generation) || endpoint->accept());
    if (next.index() == 0) co_return;
    auto& incoming = std::get<1>(next);
    if (!incoming) co_return;
    asio::co_spawn(p2p::make_strand(executor),
                   connection(std::move(*incoming), target, generation, admission, first_stream), asio::detached);
  }
}

void spawn(asio::any_io_executor executor, Forwarder forwarder) {
  auto strand = p2p::make_strand(executor);
  // The forwarder is passed as a parameter, not captured: parameters live in the coroutine's
  // frame, while the closure is destroyed as soon as the call returns. run needs that copy to stay
  // alive because it reads the members of f.
  asio::co_spawn(
      strand,
      [](Forwarder f, asio::any_io_executor runtime) -> asio::awaitable<void> { co_await f.run(std::move(runtime)); }(
          std::move(forwarder), executor),
      asio::detached);
}

}  // namespace tovanik::transport::forward
