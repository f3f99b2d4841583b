// SearchServer: the request handler of one MCP session.
//
// Contract
// - `handle_request` answers every request method (ping, initialize, tools/list, tools/call, the fixed
//   empty lists, -32601 with the method name for the rest). It is called concurrently for the requests of
//   one session; nothing in it takes a lock except the search lock of tool calls.
// - A tool call: decode the arguments (-32602 "failed to deserialize parameters: ..."), wait for the index
//   (IndexSource::wait_ready, at most `index_wait`), take the session's search lock (FIFO), run the blocking
//   body on the blocking executor with the lock guard moved into it, and answer with the body's answer.
//   The request's cancellation, at any of the three waits, answers -32603 "Search cancelled" at once; a
//   running body then sees its call's cancellation flag set and keeps the search lock until it returns, so
//   two bodies of one session never overlap. A body that throws answers -32603 "task panicked with message
//   ..."; one dropped by the pool answers -32603 "task was cancelled".
// - The record (index source, cursor store, search lock) lives as long as the session; each call gets a
//   fresh cancellation flag.
// Thread-safety: all members are safe from any thread; held by shared_ptr.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/async/async_mutex.h"
#include "common/async/cancellation.h"
#include "quarn/mcp/server/interfaces.h"
#include "quarn/mcp/server/message.h"
#include "quarn/mcp/server/params.h"
#include "quarn/mcp/server/tools.h"

namespace quarn_mcp {

inline constexpr std::string_view kProtocolVersion = "2025-11-25";

// The client's initialize parameters, stored once per session (first writer wins).
class PeerRecord {
 public:
  // False when some peer information was already stored.
  bool set_once(nlohmann::json info);
  std::optional<nlohmann::json> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<nlohmann::json> info_;
};

struct RequestContext {
  nlohmann::json id;
  common::async::CancellationToken cancel;
  std::shared_ptr<PeerRecord> peer;
  nlohmann::json meta;  // the request's "_meta", or null
};

using Answer = std::expected<nlohmann::ordered_json, RpcError>;

struct ToolRoute {
  ToolDefinition definition;
  std::function<asio::awaitable<ToolAnswer>(const nlohmann::json* arguments, RequestContext ctx)> call;
};

// Tool name -> route; rebuilt per request (cheap: the schemas inside are shared).
class ToolRouter {
 public:
  // Replaces a route of the same name; a name outside the MCP naming rule only logs a warning.
  void add(ToolRoute route);
  const ToolRoute* find(std::string_view name) const;
  std::vector<ToolDefinition> list() const;

 private:
  std::unordered_map<std::string, ToolRoute> routes_;
  std::unordered_set<std::string> disabled_;
};

class SearchServer : public std::enable_shared_from_this<SearchServer> {
 public:
  // `blocking`: the executor of the blocking pool (never the message threads).
  static std::shared_ptr<SearchServer> create(std::shared_ptr<IndexSource> index, std::shared_ptr<ToolBodies> bodies,
                                              asio::any_io_executor blocking,
                                              std::chrono::steady_clock::duration index_wait = kIndexWait);

  asio::awaitable<Answer> handle_request(const Request& request, RequestContext ctx);
  static nlohmann::ordered_json get_info();
  std::optional<ToolDefinition> find_tool(std::string_view name) const;
  ToolRouter tool_router();

  asio::awaitable<ToolAnswer> find_files(FindFilesParams params, RequestContext ctx);
  asio::awaitable<ToolAnswer> grep(GrepParams params, RequestContext ctx);
  asio::awaitable<ToolAnswer> multi_grep(MultiGrepParams params, RequestContext ctx);

  // Diagnostics and tests: calls waiting for the search lock.
  std::size_t search_lock_waiters() const { return search_lock_->waiters(); }

 private:
  SearchServer() = default;
  template <class Params>
  asio::awaitable<ToolAnswer> run_tool(Params params, RequestContext ctx,
                                       ToolAnswer (ToolBodies::*body)(const ToolCallEnv&, const Params&));
  asio::awaitable<Answer> call_tool(const nlohmann::json& params, RequestContext ctx);

  std::shared_ptr<IndexSource> index_;
  std::shared_ptr<ToolBodies> bodies_;
  std::shared_ptr<tools::CursorStore> cursors_;
  std::shared_ptr<common::async::AsyncMutex> search_lock_;
  asio::any_io_executor blocking_;
  std::chrono::steady_clock::duration index_wait_{};
};

}  // namespace quarn_mcp
