/*
 * Carries one accepted socket from the peer check to the end of its session, in a single coroutine
 * that leaves early at any stage that fails. Status and stop are answered on the spot; the other
 * kinds first take a pass from the gate, then a record from the registry, and then the descriptor
 * moves to whatever serves the session. Bytes read past the hello travel with it. The accept loop
 * reaches a running connection through the shared `ConnectionControl`, whose abort shuts the
 * socket down and cancels a token.
 */
#include "quarn/mcp/service/connection.h"

#include <errno.h>

#include <atomic>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/async/oneshot.h"
#include "platform/io/io.h"
#include "platform/net/stream_socket.h"
#include "platform/process/this_process.h"
#include "quarn/core/log/logger.h"
#include "quarn/mcp/program/client_watch.h"
#include "quarn/mcp/server/session.h"
#include "quarn/service/control.h"
#include "quarn/service/namespace.h"
#include "quarn/service/stream_io.h"

namespace quarn_mcp {

using quarn_search::IoError;
using quarn_service::BufferedReader;
using quarn_service::MessageError;
using quarn_service::Reply;
using ServiceRequest = quarn_service::Request;
using quarn_service::ServiceError;
using quarn_service::SessionKind;
using platform::io::UniqueFd;
using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;

namespace {

constexpr const char* kTarget = "quarn_mcp::service";
// Awaited operations return their error code as a value instead of throwing, so a cancelled timer
// or a broken socket is an ordinary result.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// True when the descriptor became readable before the deadline.
asio::awaitable<bool> readable_before(Descriptor& socket, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto first = co_await (socket.async_wait(Descriptor::wait_read, kTuple) || timer.async_wait(kTuple));
  // Since nothing throws, a socket wait that ended in an error also gives index 0; the next `fill`
  // in `read_hello` then finds out what happened.
  co_return first.index() == 0;
}

asio::awaitable<std::expected<void, IoError>> write_reply(Descriptor& socket, const Reply& reply) {
  auto line = quarn_service::encode_message(reply);
  if (!line) co_return std::unexpected(std::move(line.error()));
  // `async_write` goes on until the whole line is out or an error occurs. The buffer only points
  // into `line`, which stays alive in this frame meanwhile.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*line), kTuple);
  if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
  co_return std::expected<void, IoError>();
}

using Opened = std::expected<std::shared_ptr<SessionRecord>, ServiceError>;

// Opens the session and hands the outcome over; runs as a task of its own, so that the connection can
// watch its client meanwhile.
asio::awaitable<void> open_into(std::shared_ptr<IndexRegistry> registry, ServiceRequest request, SessionKind kind,
                                SessionPass pass, common::async::CancellationToken cancel,
                                common::async::OneshotSender<Opened> tx) {
  // `request` is a by-value parameter of this coroutine, so the reference passed here stays valid
  // for as long as the open runs.
  auto opened = co_await registry->open_session(request, kind, std::move(pass), std::move(cancel));
  tx.send(std::move(opened));
}

// Waits for the open of the session; a client that leaves meanwhile cancels it (an index creation it was
// running is then left to the next request for that index). None when the client left (or the
// connection was aborted).
asio::awaitable<std::optional<Opened>> open_while_connected(const std::shared_ptr<ServiceState>& state,
                                                            const ServiceRequest& request, SessionKind kind,
                                                            SessionPass pass, Descriptor& socket, bool bytes_wait,
                                                            const common::async::CancellationToken& connection) {
  using namespace asio::experimental::awaitable_operators;
  common::async::CancellationToken opening = connection.child();
  auto [tx, rx] = common::async::make_oneshot<Opened>();
  // Named objects only: a class prvalue argument inside a co_await expression is not reliably destroyed
  // once by the compiler.
  auto ex = co_await asio::this_coro::executor;
  auto open = open_into(state->registry, request, kind, std::move(pass), opening, std::move(tx));
  // Detached, because the outcome comes back through the oneshot alone.
  asio::co_spawn(ex, std::move(open), asio::detached);
  auto receive = [](common::async::OneshotReceiver<Opened> rx) -> asio::awaitable<std::optional<Opened>> {
    // Nobody cancels this token, so the receive waits for the open itself even after the client
    // has left.
    common::async::CancellationToken never;
    auto got = co_await rx.async_receive(never);
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  };
  auto watch = [](Descriptor& socket, bool bytes_wait, common::async::CancellationToken opening) -> asio::awaitable<void> {
    if (co_await program::client_left(socket, bytes_wait)) opening.cancel();
  };
  // The receive ends only with the open (it ignores the operator's cancellation); the watch ends first
  // only when the client left, and is cancelled once the open has ended.
  auto receiving = receive(std::move(rx));
  auto watching = watch(socket, bytes_wait, opening);
  auto first = co_await (std::move(receiving) || std::move(watching));
  // The open may end (cancelled) just before the watch does: a cancelled open is a client that left, or
  // a service on its way out, either way nobody to answer.
  if (first.index() == 1 || opening.is_cancelled()) co_return std::nullopt;
  auto& got = std::get<0>(first);
  // No outcome arrived although nobody cancelled. This becomes an error the client is told about,
  // unlike the plain `nullopt` above, which gets no reply.
  if (!got) co_return Opened(std::unexpected(ServiceError::registry_unavailable()));
  co_return std::move(*got);
}

Reply error_reply(ServiceError e) {
  Reply r;
  r.kind = Reply::Kind::Error;
  r.error = std::move(e);
  return r;
}

// The hello line, read through `reader` without blocking: the outcome of read_line_limited, or nothing
// when the deadline passed first.
asio::awaitable<std::optional<std::expected<std::string, MessageError>>> read_hello(Descriptor& socket,
                                                                                   BufferedReader& reader,
                                                                                   Clock::time_point deadline) {
  for (;;) {
    const auto got = reader.buffered();
    // What is already buffered is judged before any read. Exactly 65,536 bytes without a line feed
    // still read on; one byte more stops the loop, so a peer cannot make the buffer grow without
    // end.
    if (got.find('\n') != std::string_view::npos || got.size() > quarn_service::kHelloLineLimit) {
      co_return quarn_service::read_line_limited(reader, quarn_service::kHelloLineLimit);
    }
    auto more = reader.fill();
    // End of stream: `read_line_limited` judges what has arrived so far, so a close yields the
    // same kind of outcome as a line.
    if (more && !*more) co_return quarn_service::read_line_limited(reader, quarn_service::kHelloLineLimit);
    if (more) continue;
    // These two codes only mean that the non-blocking socket is empty for now. Any other code ends
    // the hello as an `Io` error, which `handle_connection` returns without a reply.
    if (more.error().code != EAGAIN && more.error().code != EWOULDBLOCK) {
      MessageError e;
      e.kind = MessageError::Kind::Io, e.io = more.error();
      co_return std::expected<std::string, MessageError>(std::unexpected(std::move(e)));
    }
    // The deadline is one fixed point in time, so waiting again after a few bytes does not extend
    // it.
    if (!co_await readable_before(socket, deadline)) co_return std::nullopt;
  }
}

// Kinds that open no session give none; `handle_connection` has to answer those before it
// dereferences the result.
std::optional<SessionKind> session_kind(ServiceRequest::Kind k) {
  switch (k) {
    case ServiceRequest::Kind::Session: return SessionKind::Mcp;
    case ServiceRequest::Kind::Program: return SessionKind::Program;
    case ServiceRequest::Kind::Watch: return SessionKind::Watch;
    default: return std::nullopt;
  }
}

asio::awaitable<std::expected<void, IoError>> run_mcp(std::shared_ptr<Descriptor> socket, std::string buffered,
                                                      std::shared_ptr<SessionRecord> record,
                                                      const std::shared_ptr<ServiceState>& state,
                                                      const std::shared_ptr<ConnectionControl>& control) {
  auto ex = state->io ? state->io : co_await asio::this_coro::executor;
  // `release` gives the descriptor up without closing it. `socket` is then no longer open, so the
  // guard in `handle_connection` leaves the running session alone. The transport's second object
  // gets a duplicate, because each object closes the descriptor it owns.
  const int fd = socket->release();
  auto transport = std::make_shared<ProbeTolerantTransport>(Descriptor(ex, fd),
                                                            Descriptor(ex, platform::io::duplicate(fd).value_or(-1)));
  // A client may send its first message right behind the hello; without this those bytes would be
  // lost to the session.
  transport->prefill(buffered);
  auto server = SearchServer::create(record->index_source(), state->bodies, state->blocking);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(ex, state->mcp_init_wait);
  // The handler can still run after this coroutine has ended, so it shares ownership of the
  // transport and the flag. A cancelled timer arrives with an error code and does nothing. The
  // flag is set before the receive is cancelled, so whoever sees the receive end can already tell
  // why.
  timer.async_wait([transport, timed_out](const asio::error_code& ec) {
    if (ec) return;
    timed_out->store(true);
    transport->cancel_receive();
  });
  auto session = co_await serve_session(server, transport, control->cancel());
  timer.cancel();
  // Tested before `session`, because a timeout would otherwise be reported as a failed start. A
  // session that started just as the timer fired counts as timed out too.
  if (timed_out->load()) {
    co_return std::unexpected(IoError::custom("the MCP session was not initialized in time", ETIMEDOUT));
  }
  if (!session) co_return std::unexpected(IoError::custom("MCP session start failed: " + session.error().message, EIO));
  co_await session->wait();
  co_return std::expected<void, IoError>();
}

}  // namespace

void ConnectionControl::attach(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  // Shutdown acts on the socket, not on one descriptor, so the duplicate keeps working after the
  // original has moved to a session. An abort that came before the attach is made up for here.
  fd_.reset(platform::io::duplicate(fd, 3).value_or(-1));
  if (aborted_ && fd_) (void)platform::net::shut_down(fd_.get(), platform::net::Direction::both);
}

void ConnectionControl::detach() {
  std::lock_guard<std::mutex> lock(mu_);
  // The duplicate has to go as well: while it is open, closing the original does not close the
  // socket.
  fd_.reset();
}

void ConnectionControl::abort() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    aborted_ = true;
    if (fd_) (void)platform::net::shut_down(fd_.get(), platform::net::Direction::both);
  }
  // Cancelled after the lock is released, so nothing this sets off can block on `mu_` while it is
  // held here.
  cancel_.cancel();
}

quarn_service::ServiceStatus service_status(const ServiceState& state) {
  quarn_service::ServiceStatus s;
  s.indexes = state.registry->index_statuses();
  s.sessions = state.registry->session_statuses();
  s.pid = static_cast<std::uint32_t>(platform::process::current_id());
  s.build = state.build;
  s.protocol = quarn_service::PROTOCOL;
  s.index_count = s.indexes.size();
  return s;
}

asio::awaitable<std::expected<void, IoError>> handle_connection(UniqueFd accepted, std::shared_ptr<ServiceState> state,
                                                                std::shared_ptr<ConnectionControl> control) {
  if (auto peer = quarn_service::verify_peer(accepted.get()); !peer) co_return std::unexpected(std::move(peer.error()));
  // `read_hello` relies on EAGAIN to know when to wait; a blocking read would hold up the
  // executor's thread.
  if (const auto set = platform::io::set_non_blocking(accepted.get()); !set) {
    co_return std::unexpected(IoError::from_errno(set.error()));
  }
  control->attach(accepted.get());
  struct Detach {
    ConnectionControl& c;
    ~Detach() { c.detach(); }
  } detach{*control};

  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<Descriptor>(ex, accepted.release());
  // Refers to the `socket` pointer itself and so sees its state at the end. If the descriptor was
  // handed on, it is no longer open and nothing happens; otherwise the peer gets an end of stream
  // after the last reply.
  struct ShutDownSend {
    std::shared_ptr<Descriptor>& s;
    ~ShutDownSend() {
      if (s->is_open()) (void)platform::net::shut_down(s->native_handle(), platform::net::Direction::send);
    }
  } shut_down_send{socket};
  BufferedReader reader(socket->native_handle());

  auto line = co_await read_hello(*socket, reader, Clock::now() + state->hello_wait);
  if (!line) co_return std::unexpected(IoError::custom("No service hello", ETIMEDOUT));
  if (!*line && line->error().kind == MessageError::Kind::Io) co_return std::unexpected(line->error().io);
  auto verdict = quarn_service::check_hello(*line, state->token);
  if (verdict.reply) co_return co_await write_reply(*socket, *verdict.reply);
  // Neither a reply nor a hello: the connection ends silently, and as a success, so no warning is
  // logged.
  if (!verdict.hello) co_return std::expected<void, IoError>();
  ServiceRequest& request = verdict.hello->request;

  if (request.kind == ServiceRequest::Kind::Status) {
    Reply r;
    r.kind = Reply::Kind::Status;
    r.status = service_status(*state);
    co_return co_await write_reply(*socket, r);
  }
  // Handled before the gate, so a stop request is not counted as a session and cannot make itself
  // "busy".
  if (request.kind == ServiceRequest::Kind::Stop) {
    auto [tx, rx] = common::async::make_oneshot<StopOutcome>();
    if (!state->send_stop || !state->send_stop(std::move(tx))) {
      co_return co_await write_reply(*socket, error_reply(ServiceError::shutting_down()));
    }
    auto outcome = co_await rx.async_receive(control->cancel());
    if (!outcome) co_return co_await write_reply(*socket, error_reply(ServiceError::shutting_down()));
    if (!*outcome) co_return co_await write_reply(*socket, error_reply(std::move(outcome->error())));
    Reply r;
    r.kind = Reply::Kind::Stopped;
    co_return co_await write_reply(*socket, r);
  }

  // The dereference holds only because the kinds without a session have returned above. A new
  // request kind needs a mapping or an answer before this point.
  const SessionKind kind = *session_kind(request.kind);
  if (kind == SessionKind::Watch && !request.options.watch) {
    co_return co_await write_reply(
        *socket, error_reply(ServiceError::invalid_request("a watch subscription needs an index with a watcher")));
  }
  // Taken before the open, so the session already counts while its index is being made, and a stop
  // in that time is refused.
  auto pass = state->gate->begin();
  if (!pass) co_return co_await write_reply(*socket, error_reply(std::move(pass.error())));
  auto opened = co_await open_while_connected(state, request, kind, std::move(*pass), *socket,
                                             !reader.buffered().empty(), control->cancel());
  if (!opened) co_return std::expected<void, IoError>();  // the client left while its index was being made
  auto& record = *opened;
  if (!record) co_return co_await write_reply(*socket, error_reply(std::move(record.error())));

  // An owned copy, since the reader's view cannot go along with the session. Bytes not yet read
  // stay in the socket and follow these in order.
  std::string buffered(reader.buffered());
  // Branches off before the ready reply below, or the client would get two of them.
  if (kind == SessionKind::Watch) {
    if (!state->servers) co_return std::expected<void, IoError>();
    // Named arguments: a prvalue argument inside a co_await expression is not reliably destroyed once.
    SessionStream stream{std::move(*socket), std::move(buffered)};
    co_return co_await state->servers->serve_watch(std::move(*record), std::move(request.subscription),
                                                   std::move(stream));
  }
  Reply ready;
  ready.kind = Reply::Kind::Ready;
  ready.warnings = (*record)->warnings();
  // Written in full before the session gets the socket, so that its own output cannot come ahead
  // of the ready line.
  if (auto written = co_await write_reply(*socket, ready); !written) co_return written;
  if (kind == SessionKind::Program) {
    if (!state->servers) co_return std::expected<void, IoError>();
    SessionStream stream{std::move(*socket), std::move(buffered)};
    co_return co_await state->servers->serve_program(std::move(*record), std::move(stream));
  }
  co_return co_await run_mcp(socket, std::move(buffered), std::move(*record), state, control);
}

asio::awaitable<void> connection_task(UniqueFd socket, std::shared_ptr<ServiceState> state,
                                      std::shared_ptr<ConnectionControl> control) {
  auto result = co_await handle_connection(std::move(socket), std::move(state), std::move(control));
  // The error may repeat what the peer sent (a session start that failed on its first message).
  if (!result)
    QLOG_WARN(kTarget, "Service connection ended", {{"error", quarn_search::log::excerpt(result.error().display())}});
}

}  // namespace quarn_mcp
