#include "quarn/mcp/server/session.h"

#include <chrono>
#include <map>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/async/watch_cell.h"
#include "quarn/core/log/logger.h"

namespace quarn_mcp {

using nlohmann::json;
using common::async::CancellationToken;
using quarn_search::log::excerpt;

namespace {

constexpr const char* kTarget = "quarn_mcp::service";
// How often a session whose input has ended checks, while requests still run, whether its client is gone.
constexpr auto kGoneRecheck = std::chrono::milliseconds(100);

// Requests in flight: their cancellation tokens by id, and their number (awaited at end of input).
struct InFlight {
  std::mutex mu;
  std::multimap<std::string, CancellationToken> by_id;
  common::async::WatchCell<std::size_t> count{0};
  std::size_t running = 0;

  void add(const std::string& key, CancellationToken token) {
    std::lock_guard<std::mutex> lock(mu);
    by_id.emplace(key, std::move(token));
    count.set(++running);
  }
  void remove(const std::string& key, const CancellationToken& token) {
    std::lock_guard<std::mutex> lock(mu);
    auto [b, e] = by_id.equal_range(key);
    for (auto it = b; it != e; ++it) {
      if (it->second.same_node(token)) {
        by_id.erase(it);
        break;
      }
    }
    count.set(--running);
  }
  void cancel(const std::string& key) {
    std::vector<CancellationToken> hit;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto [b, e] = by_id.equal_range(key);
      for (auto it = b; it != e; ++it) hit.push_back(it->second);
    }
    for (auto& t : hit) t.cancel();
  }
};

asio::awaitable<void> handle_one(std::shared_ptr<SearchServer> server, std::shared_ptr<ProbeTolerantTransport> transport,
                                 std::shared_ptr<InFlight> inflight, Request request, RequestContext ctx,
                                 std::string key) {
  const CancellationToken token = ctx.cancel;
  Answer answer;
  try {
    answer = co_await server->handle_request(request, std::move(ctx));
  } catch (const std::exception& e) {
    answer = std::unexpected(RpcError{kInternalError, e.what()});
  }
  std::string line;
  if (answer) {
    QLOG_DEBUG(kTarget, "response message", {{"id", excerpt(dump(request.id))}, {"result", excerpt(dump(*answer))}});
    line = response_line(request.id, *answer);
  } else {
    // Error answers repeat the client's values (a wrong argument in full): the log keeps an excerpt.
    QLOG_WARN(kTarget, "response error",
              {{"id", excerpt(dump(request.id))}, {"error", excerpt(error_line(std::nullopt, answer.error()))}});
    line = error_line(request.id, answer.error());
  }
  auto sent = co_await transport->send(std::move(line));
  if (!sent) {
    // A client that has gone takes no answers; that is its leaving, not a fault of this session.
    if (transport->peer_gone()) {
      QLOG_DEBUG(kTarget, "fail to response message", {{"error", sent.error().message}});
    } else {
      QLOG_ERROR(kTarget, "fail to response message", {{"error", sent.error().message}});
    }
  }
  inflight->remove(key, token);
}

asio::awaitable<void> serve_loop(std::shared_ptr<SearchServer> server, std::shared_ptr<ProbeTolerantTransport> transport,
                                 std::shared_ptr<PeerRecord> peer, CancellationToken cancel,
                                 common::async::OneshotSender<bool> done) {
  auto stop_reading = cancel.on_cancel([transport] { transport->cancel_receive(); });
  auto inflight = std::make_shared<InFlight>();
  // Every request's token hangs below this one, so that a client that has gone cancels them all at once.
  const CancellationToken requests = cancel.child();
  // Requests run concurrently with reading, but on one strand of their own, so calls sent in order reach
  // the index wait and the search lock in that order; the searches themselves run on the blocking pool.
  auto request_executor = asio::make_strand(transport->strand().get_inner_executor());
  for (;;) {
    auto message = co_await transport->receive();
    if (!message) break;
    if (auto* request = std::get_if<Request>(&*message)) {
      RequestContext ctx{request->id, requests.child(), peer, json()};
      if (request->params.is_object()) {
        auto meta = request->params.find("_meta");
        if (meta != request->params.end()) ctx.meta = *meta;
      }
      std::string key = dump(request->id);
      inflight->add(key, ctx.cancel);
      asio::co_spawn(request_executor,
                     handle_one(server, transport, inflight, std::move(*request), std::move(ctx), std::move(key)),
                     asio::detached);
    } else if (auto* note = std::get_if<Notification>(&*message)) {
      if (note->method == "notifications/cancelled") {
        const json& id = note->params["requestId"];
        const std::string reason = note->params.value("reason", std::string());
        QLOG_INFO(kTarget, "cancelled", {{"id", excerpt(dump(id))}, {"reason", excerpt(reason)}});
        inflight->cancel(dump(id));
      } else if (note->method == "notifications/initialized") {
        QLOG_INFO(kTarget, "client initialized");
      }
    }
  }
  // End of input or cancellation: let the running requests answer (cancelled ones answer at once). A
  // client that only closed its sending side still waits for its answers; one that has gone entirely
  // (now or while the requests run) can take none, so its requests are cancelled as by
  // notifications/cancelled: their searches stop and release the search lock, and the session ends.
  asio::steady_timer recheck(co_await asio::this_coro::executor);
  for (;;) {
    const auto [n, version] = inflight->count.get();
    if (n == 0) break;
    if (!requests.is_cancelled() && transport->peer_gone()) {
      QLOG_INFO(kTarget, "client gone; cancelling its requests", {{"requests", static_cast<std::uint64_t>(n)}});
      requests.cancel();
    }
    CancellationToken tick;
    recheck.expires_after(kGoneRecheck);
    recheck.async_wait([tick](const asio::error_code&) { tick.cancel(); });
    (void)co_await inflight->count.async_changed(version, tick);
    recheck.cancel();
  }
  co_await transport->flush();
  transport->close();
  done.send(true);
}

McpError handshake_error(std::string text) { return McpError{McpErrorKind::handshake, std::move(text)}; }

// A failed send during the handshake keeps the transport's kind.
McpError send_error(const McpError& sent, std::string_view when) {
  return McpError{sent.kind, fmt::format("Send message error {}, when sending {}", sent.message, when)};
}

asio::awaitable<std::expected<RunningSession, McpError>> start(std::shared_ptr<SearchServer> server,
                                                                   std::shared_ptr<ProbeTolerantTransport> transport,
                                                                   CancellationToken cancel) {
  auto peer = std::make_shared<PeerRecord>();
  for (;;) {
    auto message = co_await transport->receive();
    if (!message) co_return std::unexpected(handshake_error("connection closed: initialize request"));
    auto* request = std::get_if<Request>(&*message);
    if (!request || (request->method != "ping" && request->method != "initialize"))
      co_return std::unexpected(handshake_error("expect initialized request, but received: " + describe(*message)));
    if (request->method == "ping") {
      auto sent = co_await transport->send(response_line(request->id, nlohmann::ordered_json::object()));
      if (!sent) co_return std::unexpected(send_error(sent.error(), "pre-init ping response"));
      continue;
    }
    RequestContext ctx{request->id, cancel.child(), peer, json()};
    Answer answer = co_await server->handle_request(*request, ctx);
    if (!answer) {
      auto sent = co_await transport->send(error_line(request->id, answer.error()));
      if (!sent) co_return std::unexpected(send_error(sent.error(), "error response"));
      co_return std::unexpected(handshake_error("initialize failed: " + error_line(std::nullopt, answer.error())));
    }
    if (!answer->is_object() || !answer->contains("serverInfo"))
      co_return std::unexpected(handshake_error("unexpected initialize result: " + dump(*answer)));
    (*answer)["protocolVersion"] =
        negotiate_protocol_version(request->params.value("protocolVersion", std::string(kProtocolVersion)));
    auto sent = co_await transport->send(response_line(request->id, *answer));
    if (!sent) co_return std::unexpected(send_error(sent.error(), "initialize response"));
    QLOG_INFO(kTarget, "Service initialized as server",
              {{"peer_info", excerpt(dump(peer->get().value_or(json())))}});
    auto [tx, rx] = common::async::make_oneshot<bool>();
    asio::co_spawn(transport->strand(), serve_loop(server, transport, peer, cancel, std::move(tx)), asio::detached);
    co_return RunningSession(std::move(rx));
  }
}

}  // namespace

std::string negotiate_protocol_version(std::string_view requested) {
  return requested < kProtocolVersion ? std::string(requested) : std::string(kProtocolVersion);
}

asio::awaitable<void> RunningSession::wait() {
  if (!done_) co_return;
  CancellationToken never;
  (void)co_await done_->async_receive(never);
}

asio::awaitable<std::expected<RunningSession, McpError>> serve_session(
    std::shared_ptr<SearchServer> server, std::shared_ptr<ProbeTolerantTransport> transport,
    CancellationToken cancel) {
  auto& strand = transport->strand();
  co_return co_await asio::co_spawn(strand, start(std::move(server), std::move(transport), std::move(cancel)),
                                    asio::use_awaitable);
}

}  // namespace quarn_mcp
