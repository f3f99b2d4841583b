/*
 * Listens on a loopback port and carries each accepted connection to a host peer over a stream.
 * `Endpoint::proxy` binds the listener and `start` spawns `accept_loop`, which runs a detached
 * `carry` per connection. `carry` waits for a settled endpoint, lets `open` read the request and
 * obtain a stream, then hands both to the pipe or closes the socket itself. The proxy object
 * steers the running coroutines through the token, which stops them, and the host cell, whose
 * address each new tunnel copies.
 */
#include "transport/core/proxy/loopback_proxy.h"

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
#include <asio/write.hpp>

#include <chrono>
#include <optional>
#include <vector>

#include "transport/core/p2p/strand.h"
#include "transport/core/pipe/pipe.h"
#include "transport/core/pipe/stop_wait.h"
#include "transport/core/proxy/connect_request.h"

namespace tovanik::transport::proxy {

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

constexpr std::string_view kOneHost = "a loopback port carries to one host";
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The outcome of the request phase: stream halves and head, or a clean or abortive failure.
struct Opened {
  std::optional<p2p::BiStream> bi;
  std::vector<std::uint8_t> head;
  bool abort = false;
  bool client_ended = false;  // the client's end was read already
};

Opened clean_failure() { return Opened{}; }
Opened abortive_failure() { return Opened{std::nullopt, {}, true}; }

asio::awaitable<bool> write_text(tcp::socket& socket, std::string_view text) {
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<Opened> reply_and_end(tcp::socket& socket, std::string_view reply) {
  co_return (co_await write_text(socket, reply)) ? clean_failure() : abortive_failure();
}

asio::awaitable<Opened> open(tcp::socket& socket, p2p::PeerAddress host, std::shared_ptr<endpoint::Shared> shared,
                             common::async::CancellationToken stop) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kRequestInitial);
  for (;;) {
    const std::size_t used = buffer.size();
    // A full buffer grows before the read, for example from 1024 to at least 2048 bytes: a read
    // into no room would complete at once with nothing, and the loop would spin.
    if (buffer.capacity() == used) buffer.reserve(used * 2);
    buffer.resize(buffer.capacity());
    std::error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer.data() + used, buffer.size() - used),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    buffer.resize(used + n);
    if (ec && ec != asio::error::eof) co_return abortive_failure();
    const RequestStep step = next_step(buffer, ec == asio::error::eof);
    switch (step.kind) {
      case RequestStep::Kind::ReadMore:
        continue;
      case RequestStep::Kind::Nothing:
        co_return clean_failure();
      case RequestStep::Kind::BadRequest:
        co_return co_await reply_and_end(socket, kBadRequest);
      case RequestStep::Kind::Raw: {
        auto bi = co_await shared->open_stream(std::move(host), stop);
        if (!bi) co_return abortive_failure();
        co_return Opened{std::move(*bi), std::move(buffer), false, ec == asio::error::eof};
      }
      case RequestStep::Kind::Connect: {
        auto bi = co_await shared->open_stream(std::move(host), stop);
        if (!bi) co_return co_await reply_and_end(socket, kBadGateway);
        if (!co_await write_text(socket, kEstablished)) {
          // The stream is open but will not reach the pipe, so its halves are reset here; `carry`
          // then sees no stream and closes just the socket.
          pipe::reset(socket, bi->send, bi->recv);
          co_return abortive_failure();
        }
        // The bytes after the header become the head: with a 60-byte header in a 75-byte buffer,
        // the last 15 are kept. The client's end cannot have been read yet, because `next_step`
        // gives Connect only before it.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(step.header_end));
        co_return Opened{std::move(*bi), std::move(buffer), false};
      }
    }
  }
}

// Linger must be set before the close: with zero linger the close drops unsent data and sends a
// reset.
void abort_socket(tcp::socket& socket) {
  std::error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

// Waits for a settled endpoint until the deadline; the settled generation's token, or none.
asio::awaitable<std::optional<common::async::CancellationToken>> settled_generation(
    const std::shared_ptr<endpoint::Shared>& shared, const common::async::CancellationToken& token,
    std::chrono::steady_clock::time_point deadline) {
  auto wait = token.child();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The deadline cancels the child token, which ends the wait below and leaves the proxy's token
  // alone. The handler owns a copy because it can run after this coroutine has returned;
  // destroying the timer before it expires completes the handler with an error, which cancels
  // nothing.
  timer.async_wait([wait](std::error_code ec) {
    if (!ec) wait.cancel();
  });
  for (;;) {
    if (!co_await shared->settled(wait)) co_return std::nullopt;
    // An empty generation sends the loop back to wait, still under the one deadline.
    if (auto generation = shared->settled_generation()) co_return generation;
  }
}

asio::awaitable<void> carry(tcp::socket socket, std::shared_ptr<endpoint::Shared> shared, p2p::PeerAddress host,
                            common::async::CancellationToken token) {
  const auto deadline = std::chrono::steady_clock::now() + shared->hold_bound();
  auto generation = co_await settled_generation(shared, token, deadline);
  if (!generation || token.is_cancelled()) {
    abort_socket(socket);
    co_return;
  }
  // `stop` must live until the tunnel ends: it owns the registration through which the
  // generation's end cancels the joint token.
  const pipe::EitherStop stop = pipe::either(token, *generation);
  if (stop.token.is_cancelled()) {
    abort_socket(socket);
    co_return;
  }
  auto outcome = co_await (pipe::stopped(stop.token) || open(socket, std::move(host), shared, stop.token));
  if (outcome.index() == 0) {
    abort_socket(socket);
    co_return;
  }
  Opened& opened = std::get<1>(outcome);
  if (opened.bi) {
    // The pipe runs on the stream connection's strand, where its stream reads and writes happen in place
    // (the socket's completions follow the coroutine that waits for them).
    auto strand = opened.bi->strand();
    // Awaited rather than detached, so that this frame, and `stop` with it, outlives the pipe. The
    // pipe owns the socket from here and closes it.
    co_await asio::co_spawn(strand,
                            pipe::pipe(std::move(socket), std::move(opened.bi->send), std::move(opened.bi->recv),
                                       std::move(opened.head), stop.token, opened.client_ended),
                            asio::use_awaitable);
    co_return;
  }
  if (opened.abort) {
    abort_socket(socket);
    co_return;
  }
  std::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// The error comes back as a value: thrown, it would not end the `||` race, which waits for an
// operation to succeed, and the loop would hang until the stop.
asio::awaitable<std::error_code> accept_one(tcp::acceptor& listener, tcp::socket& into) {
  std::error_code ec;
  co_await listener.async_accept(into, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<endpoint::Shared> shared,
                                  std::shared_ptr<HostCell> host, common::async::CancellationToken token) {
  for (;;) {
    // A strand per connection: `carry` is spawned on the socket's executor, so one tunnel's steps
    // run in sequence without occupying the accept loop's strand.
    tcp::socket socket(p2p::make_strand(shared->runtime));
    auto accepted = co_await (pipe::stopped(token) || accept_one(listener, socket));
    if (accepted.index() == 0) break;
    if (std::get<1>(accepted)) {
      // An accept error such as exhausted descriptors can recur immediately; the pause keeps the
      // loop from spinning, and the stop cuts it short.
      auto paused = co_await (pipe::stopped(token) || pause(kAcceptPause));
      if (paused.index() == 0) break;
      continue;
    }
    std::optional<p2p::PeerAddress> copy;
    {
      std::lock_guard lock(host->mutex);
      copy = host->address;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, carry(std::move(socket), shared, std::move(*copy), token), asio::detached);
  }
  std::error_code ec;
  listener.close(ec);
}

}  // namespace

LoopbackProxy::LoopbackProxy(common::async::CancellationToken token, std::shared_ptr<HostCell> host,
                             std::shared_ptr<endpoint::Shared> shared, std::uint16_t port)
    : token_(std::move(token)), host_(std::move(host)), shared_(std::move(shared)), port_(port) {}

LoopbackProxy::~LoopbackProxy() { close(); }

// Signals and does not wait: the accept loop and the tunnels own what they use and end by
// themselves afterwards.
void LoopbackProxy::close() { token_.cancel(); }

std::expected<void, endpoint::TransportError> LoopbackProxy::set_host(endpoint::HostAddress host) {
  auto parsed = endpoint::parse_host(std::move(host.endpoint_id), std::move(host.relay_urls),
                                     std::move(host.direct_addresses));
  if (!parsed) return std::unexpected(parsed.error());
  std::lock_guard lock(host_->mutex);
  if (parsed->id != host_->address.id) return std::unexpected(endpoint::TransportError::host(std::string(kOneHost)));
  if (parsed->relay_urls == host_->address.relay_urls && parsed->direct_addresses == host_->address.direct_addresses) {
    return {};
  }
  // Both steps run under the host lock, so the accept loop cannot copy the old address between the
  // redial and the change.
  shared_->redial_unless_open(parsed->id);
  host_->address = std::move(*parsed);
  return {};
}

std::shared_ptr<LoopbackProxy> start(tcp::acceptor listener, std::uint16_t port, std::shared_ptr<endpoint::Shared> shared,
                                     p2p::PeerAddress host) {
  auto token = shared->root.child();
  auto cell = std::make_shared<HostCell>(std::move(host));
  // The loop holds the cell, the token and the endpoint state but not the proxy; otherwise it
  // would keep the proxy alive, and the destructor that stops the loop would not run.
  asio::co_spawn(p2p::make_strand(shared->runtime), accept_loop(std::move(listener), shared, cell, token), asio::detached);
  return std::make_shared<LoopbackProxy>(token, cell, std::move(shared), port);
}

}  // namespace tovanik::transport::proxy

namespace tovanik::transport::endpoint {

asio::awaitable<std::expected<std::shared_ptr<proxy::LoopbackProxy>, TransportError>> Endpoint::proxy(HostAddress host) {
  auto parsed = parse_host(std::move(host.endpoint_id), std::move(host.relay_urls), std::move(host.direct_addresses));
  if (!parsed) co_return std::unexpected(parsed.error());
  if (shared_->root.is_cancelled()) co_return std::unexpected(TransportError::closed());
  asio::ip::tcp::acceptor listener(shared_->runtime);
  std::error_code ec;
  listener.open(asio::ip::tcp::v4(), ec);
  // Port 0 lets the system choose a free port; a failure in any step skips the rest, so `ec` keeps
  // the first error.
  if (!ec) listener.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(TransportError::loopback(ec.message()));
  // The chosen port is known only after the bind, and is read before the listener is moved away.
  const auto local = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(TransportError::loopback(ec.message()));
  co_return proxy::start(std::move(listener), local.port(), shared_, std::move(*parsed));
}

}  // namespace tovanik::transport::endpoint
