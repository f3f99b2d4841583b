/*
 * Answers the requests of one MCP session and runs its search tools. handle_request picks the
 * answer by method name; a tools/call goes on to call_tool, which finds the route in a freshly
 * built router, and the route decodes the arguments and starts the tool. All three tools end in
 * run_tool, which waits for the index, takes the session's search lock and posts the blocking body
 * to a separate executor. Index, tool bodies, cursor store and lock are set once in create and
 * shared by the session's calls. The server must be owned by a shared_ptr, since calls take
 * references to it from itself.
 */
#include "quarn/mcp/server/search_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/oneshot.h"
#include "quarn/core/error/debug_text.h"
#include "quarn/core/log/logger.h"
#include "quarn/mcp/build_info.h"

namespace quarn_mcp {

using nlohmann::json;
using nlohmann::ordered_json;
using common::async::RecvError;

namespace {

constexpr const char* kTarget = "quarn_mcp::server";

// Sent to the client in the initialize answer. It states concrete tool behavior, such as pages of
// 100 matches or 30 with definitions_only, so a change to that behavior needs a change here.
constexpr const char* kInstructions =
    "QUARN searches the indexed checkout. Use grep for code and find_files for filenames. Read a known file "
    "directly when needed.\n\n"
    "For content questions, call grep with the module scope before find_files. The path field accepts a complete "
    "directory name anywhere in the checkout. Use a glob such as **/*transport*/** for a partial module name. "
    "Combine related content patterns with | in regex mode. Small result sets include surrounding source "
    "automatically. Set context when you need a specific number of lines.\n\n"
    "Results contain source text with one-based line numbers. These lines verify declaration locations. Read "
    "additional source only when required evidence is missing. Set definitions_only=true when the query matches "
    "a declaration name. Search behavior, comments, and fields without that filter.\n\n"
    "Use paths for exact checkout-relative files or directories. Use globs for rg -g patterns. Regex and literal "
    "modes preserve the query and default to case-sensitive matching. Set case=\"insensitive\" for rg -i. The "
    "default page contains up to 100 matches, or 30 with definitions_only. Keep search arguments unchanged when "
    "continuing a cursor.\n\n"
    "find_files accepts path fragments, glob mode, or regex mode. Path fragments treat hyphens and underscores "
    "alike. Fallback suggestions are labeled and may lie outside the requested scope. Exclusions still apply. "
    "Files absent from the index remain unavailable.\n";

// Shared by every cancelled exit of run_tool, so the client gets the same code and text whichever
// step was interrupted.
RpcError cancelled() { return RpcError{kInternalError, "Search cancelled"}; }

// MCP tool names: 1 to 128 characters out of A-Z a-z 0-9 _ - .
bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The index wait as a task of its own, so the caller can race it against cancellation.
asio::awaitable<void> index_wait_task(std::shared_ptr<IndexSource> index, std::chrono::steady_clock::time_point deadline,
                                      common::async::CancellationToken cancel,
                                      common::async::OneshotSender<std::optional<std::string>> done) {
  // Empty means the index is ready; a text is the reason why it is not.
  std::optional<std::string> outcome;
  // The task is started detached, so an exception leaving it would reach nobody and its reason
  // would be lost. As a text it travels the same way as an ordinary failure.
  try {
    outcome = co_await index->wait_ready(deadline, std::move(cancel));
  } catch (const std::exception& e) {
    outcome = fmt::format("Background task failed: {}", e.what());
  }
  done.send(std::move(outcome));
}

}  // namespace

// The first caller wins: later ones get false and the stored value stays. Check and store happen
// under one lock, so two racing calls cannot both succeed.
bool PeerRecord::set_once(json info) {
  std::lock_guard<std::mutex> lock(mu_);
  if (info_) return false;
  info_ = std::move(info);
  return true;
}

// Returns a copy made under the lock, so the caller holds no reference into guarded state.
std::optional<json> PeerRecord::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return info_;
}

// A bad name is only logged; the route is registered all the same. A second route with the same
// name replaces the first.
void ToolRouter::add(ToolRoute route) {
  if (!valid_tool_name(route.definition.name))
    QLOG_WARN(kTarget, "tool name does not follow the MCP naming rule", {{"name", route.definition.name}});
  // Copied before the route is moved, because the key and the route are handed over in the same
  // call.
  std::string name = route.definition.name;
  routes_.insert_or_assign(std::move(name), std::move(route));
}

// A disabled tool looks exactly like an unknown one. The pointer leads into this router and is
// valid only while the router lives and keeps the entry.
const ToolRoute* ToolRouter::find(std::string_view name) const {
  auto it = routes_.find(std::string(name));
  if (it == routes_.end() || disabled_.contains(it->first)) return nullptr;
  return &it->second;
}

std::vector<ToolDefinition> ToolRouter::list() const {
  std::vector<ToolDefinition> out;
  out.reserve(routes_.size());
  for (const auto& [name, route] : routes_)
    if (!disabled_.contains(name)) out.push_back(route.definition);
  return out;
}

std::shared_ptr<SearchServer> SearchServer::create(std::shared_ptr<IndexSource> index, std::shared_ptr<ToolBodies> bodies,
                                                   asio::any_io_executor blocking,
                                                   std::chrono::steady_clock::duration index_wait) {
  std::shared_ptr<SearchServer> s(new SearchServer());
  s->index_ = std::move(index);
  s->bodies_ = std::move(bodies);
  // Reads the member, not the parameter, which is already moved from. `bodies` must not be null.
  s->cursors_ = s->bodies_->new_cursor_store();
  // One lock per server, so the tool bodies of a session run one at a time.
  s->search_lock_ = std::make_shared<common::async::AsyncMutex>();
  s->blocking_ = std::move(blocking);
  s->index_wait_ = index_wait;
  return s;
}

// Built with ordered_json, so the members are written in the order they are set here. The protocol
// version is fixed and does not depend on the one the client sent.
ordered_json SearchServer::get_info() {
  ordered_json info;
  info["protocolVersion"] = kProtocolVersion;
  info["capabilities"] = {{"tools", ordered_json::object()}};
  info["serverInfo"] = {{"name", "quarn"}, {"version", kReleaseVersion}};
  info["instructions"] = kInstructions;
  return info;
}

namespace {

// A route's handler: decode the arguments (a failure answers -32602), then run the tool body.
template <class Params>
std::function<asio::awaitable<ToolAnswer>(const json*, RequestContext)> route_handler(
    std::weak_ptr<SearchServer> server, std::expected<Params, McpError> (*decode)(const json*),
    asio::awaitable<ToolAnswer> (SearchServer::*body)(Params, RequestContext)) {
  // The strong reference lives in the coroutine frame until the body has answered, so the server
  // cannot go away in the middle of a call.
  return [server, decode, body](const json* args, RequestContext ctx) -> asio::awaitable<ToolAnswer> {
    auto self = server.lock();
    // Decoding comes before any waiting, so malformed arguments are answered at once, even while
    // the index is still loading or another search holds the lock.
    auto params = decode(args);
    if (!params)
      co_return std::unexpected(RpcError{kInvalidParams, "failed to deserialize parameters: " + params.error().message});
    co_return co_await ((*self).*body)(std::move(*params), std::move(ctx));
  };
}

}  // namespace

ToolRouter SearchServer::tool_router() {
  ToolRouter router;
  std::weak_ptr<SearchServer> weak = weak_from_this();
  for (auto& definition : tool_definitions()) {
    ToolRoute route{std::move(definition), {}};
    // A new ToolKind needs a case here; without one the tool would be listed but its route.call
    // would stay empty.
    switch (route.definition.kind) {
      case ToolKind::FindFiles: route.call = route_handler(weak, &decode_find_files, &SearchServer::find_files); break;
      case ToolKind::Grep: route.call = route_handler(weak, &decode_grep, &SearchServer::grep); break;
      case ToolKind::MultiGrep: route.call = route_handler(weak, &decode_multi_grep, &SearchServer::multi_grep); break;
    }
    router.add(std::move(route));
  }
  return router;
}

std::optional<ToolDefinition> SearchServer::find_tool(std::string_view name) const {
  for (auto& d : tool_definitions())
    if (d.name == name) return d;
  return std::nullopt;
}

asio::awaitable<Answer> SearchServer::handle_request(const Request& request, RequestContext ctx) {
  const std::string& m = request.method;
  if (m == "ping") co_return ordered_json::object();
  if (m == "initialize") {
    // A repeated initialize keeps the first client's data and is answered as usual, without a
    // warning. The warning appears only if another call stores its data between get and set_once.
    if (ctx.peer && !ctx.peer->get() && !ctx.peer->set_once(request.params))
      QLOG_WARN(kTarget, "trying to set peer info, which is already initialized");
    co_return get_info();
  }
  if (m == "tools/list") {
    auto tools = tool_router().list();
    // Sorted here so that the answer does not depend on the order in which the router keeps its
    // routes.
    sort_tools_by_name(tools);
    ordered_json list = ordered_json::array();
    for (const auto& t : tools) list.push_back(t.to_json());
    ordered_json result;
    result["tools"] = std::move(list);
    co_return result;
  }
  if (m == "tools/call") co_return co_await call_tool(request.params, std::move(ctx));
  // This and the three list methods below answer with empty results, so a client that asks anyway
  // gets a valid reply and not "method not found".
  if (m == "completion/complete") {
    ordered_json r;
    r["completion"] = {{"values", ordered_json::array()}};
    co_return r;
  }
  if (m == "prompts/list") co_return ordered_json{{"prompts", ordered_json::array()}};
  if (m == "resources/list") co_return ordered_json{{"resources", ordered_json::array()}};
  if (m == "resources/templates/list") co_return ordered_json{{"resourceTemplates", ordered_json::array()}};
  // The message is just the method name the client sent.
  co_return std::unexpected(RpcError{kMethodNotFound, m});
}

// Relies on the message decoder: `params` is an object and its "name" a string, otherwise value()
// would throw. It is held by reference across the whole call, so the request must outlive the
// awaitable.
asio::awaitable<Answer> SearchServer::call_tool(const json& params, RequestContext ctx) {
  const std::string name = params.value("name", std::string());
  const auto task = params.find("task");
  const bool has_task = task != params.end() && !task->is_null();
  // The order decides the answer: a known tool with a task gives -32602, an unknown name with a
  // task gives -32603, and an unknown name without one reaches "tool not found". A null task
  // counts as none.
  if (find_tool(name) && has_task)
    co_return std::unexpected(RpcError{kInvalidParams, "Tool does not support task-based invocation"});
  if (has_task) {
    // This server runs no task-based calls: a task for a name no tool has gets this fixed answer, by design.
    QLOG_INFO(kTarget, fmt::format("Enqueueing task for tool call: {}", quarn_search::log::excerpt(name)));
    co_return std::unexpected(RpcError{kInternalError, "Task processing not implemented"});
  }
  // Must stay alive until the co_await below finishes: `route` points into it, and the handler's
  // coroutine reads its captures through the function object stored there.
  auto router = tool_router();
  const ToolRoute* route = router.find(name);
  if (!route) co_return std::unexpected(RpcError{kInvalidParams, "tool not found"});
  const auto args = params.find("arguments");
  const json* arguments = args == params.end() ? nullptr : &*args;
  co_return co_await route->call(arguments, std::move(ctx));
}

// Not a coroutine itself: it hands back run_tool's awaitable, which owns the parameters by value
// and starts only when awaited. Until then the caller has to keep the server alive.
asio::awaitable<ToolAnswer> SearchServer::find_files(FindFilesParams params, RequestContext ctx) {
  return run_tool(std::move(params), std::move(ctx), &ToolBodies::run_find_files);
}
asio::awaitable<ToolAnswer> SearchServer::grep(GrepParams params, RequestContext ctx) {
  return run_tool(std::move(params), std::move(ctx), &ToolBodies::run_grep);
}
asio::awaitable<ToolAnswer> SearchServer::multi_grep(MultiGrepParams params, RequestContext ctx) {
  return run_tool(std::move(params), std::move(ctx), &ToolBodies::run_multi_grep);
}

template <class Params>
asio::awaitable<ToolAnswer> SearchServer::run_tool(Params params, RequestContext ctx,
                                                   ToolAnswer (ToolBodies::*body)(const ToolCallEnv&, const Params&)) {
  auto self = shared_from_this();  // the session record outlives the call
  auto executor = co_await asio::this_coro::executor;

  // 1. Index wait, raced against the request's cancellation.
  {
    auto [tx, rx] = common::async::make_oneshot<std::optional<std::string>>();
    // The task gets its own copies because it may outlive this coroutine. On cancellation this
    // side returns at once, while the task ends through the same token.
    asio::co_spawn(executor, index_wait_task(index_, std::chrono::steady_clock::now() + index_wait_, ctx.cancel, std::move(tx)),
                   asio::detached);
    auto ready = co_await rx.async_receive(ctx.cancel);
    if (!ready) {
      if (ready.error() == RecvError::cancelled) co_return std::unexpected(cancelled());
      co_return std::unexpected(RpcError{kInternalError, "Background task failed: index wait ended"});
    }
    // Two layers: the outer one says that the wait reported back, the inner one holds a text only
    // if the index is not ready.
    if (*ready) {
      // The wait also ends on the cancellation, with the index's own reason: a cancelled call says so,
      // whichever of the two reached this coroutine first.
      if (ctx.cancel.is_cancelled()) co_return std::unexpected(cancelled());
      co_return std::unexpected(RpcError{kInternalError, std::move(**ready)});
    }
  }

  // 2. The call's own record: a fresh cancellation token.
  common::async::CancellationToken call_cancel;
  // The body gets this token and not the request's; it is triggered only in step 5, once the
  // caller has given up.
  ToolCallEnv env{index_, cursors_, call_cancel};

  // 3. The session's search lock, FIFO, raced against cancellation.
  auto guard = co_await search_lock_->async_lock(ctx.cancel);
  // The lock can be handed over in the same turn the call is cancelled (a session whose client went away
  // cancels every call at once): a cancelled call never starts its body.
  if (!guard || ctx.cancel.is_cancelled()) co_return std::unexpected(cancelled());

  // 4. The blocking body holds the lock until it returns, whether or not anyone still waits for it.
  auto [tx, rx] = common::async::make_oneshot<ToolAnswer>();
  // Everything the body needs moves into the handler, since this coroutine may have ended before
  // the body does. The shared pointer in `bodies` keeps the tool object alive for that time.
  asio::post(blocking_, [bodies = bodies_, env = std::move(env), params = std::move(params), body,
                         guard = std::move(*guard), tx = std::move(tx)]() mutable {
    ToolAnswer answer;
    // An exception must not leave the handler: it would reach the blocking executor while the
    // client waits for an answer.
    try {
      answer = (bodies.get()->*body)(env, params);
    } catch (const std::exception& e) {
      answer = std::unexpected(RpcError{kInternalError, "task panicked with message " + quarn_search::debug_quote(e.what())});
    } catch (...) {
      answer = std::unexpected(RpcError{kInternalError, "task panicked"});
    }
    // Released before sending, so when the caller sees the answer the lock is already free for the
    // session's next search.
    guard.unlock();
    tx.send(std::move(answer));
  });

  // 5. The body's answer, or cancellation first (the body is then left to finish on its own).
  auto done = co_await rx.async_receive(ctx.cancel);
  if (done) co_return std::move(*done);
  if (done.error() == RecvError::cancelled) {
    // Asks the body to stop but does not wait for it. The body still holds the lock until it
    // returns, so the session's next search queues behind it.
    call_cancel.cancel();
    co_return std::unexpected(cancelled());
  }
  // The channel closed without an answer and without a cancellation, so the handler was dropped
  // before it could send.
  co_return std::unexpected(RpcError{kInternalError, "task was cancelled"});
}

}  // namespace quarn_mcp
