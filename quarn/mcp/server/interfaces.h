// What an MCP session needs from the rest of the service: the session's index source and the blocking
// bodies of the three tools. The service host and the tool implementations plug in here; the session
// itself knows nothing of indexes or searches: it only names the tools' index handle and cursor store
// (declared here, defined by the tools) and hands them to the bodies.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/async/cancellation.h"
#include "quarn/mcp/server/message.h"
#include "quarn/mcp/server/params.h"

namespace quarn_mcp::tools {
struct IndexHandle;
class CursorStore;
}  // namespace quarn_mcp::tools

namespace quarn_mcp {

// How long a tool call waits for the session's index before answering "Index is still building; retry
// shortly".
inline constexpr std::chrono::seconds kIndexWait{30};

// The index source of one session, shared by all its tool calls. The session only ever asks for readiness;
// the bodies ask for the current index.
class IndexSource {
 public:
  virtual ~IndexSource() = default;
  // Waits until the session's index is ready, at most until `deadline` (steady clock). Returns nothing on
  // success, otherwise the error text to answer with: "Index is still building; retry shortly" when the
  // deadline passed first, "Index coverage is changing; retry shortly", a service error's own text, or
  // "Background task failed: {}". Runs on the session's executor; must not block a thread. Once `cancel`
  // fires (the call was cancelled) the answer is no longer wanted: the wait may end early with any value.
  virtual asio::awaitable<std::optional<std::string>> wait_ready(std::chrono::steady_clock::time_point deadline,
                                                                 common::async::CancellationToken cancel) = 0;
  // A copy of the session's current index record (quarn/mcp/tools/index_handle.h), taken once per call.
  virtual tools::IndexHandle current() const = 0;
};

// The call's copy of the session record, as the blocking bodies receive it.
struct ToolCallEnv {
  std::shared_ptr<IndexSource> index;
  std::shared_ptr<tools::CursorStore> cursors;  // quarn/mcp/tools/cursor_store.h
  // Cancelled when the client cancels the call; the search may stop early when it sees it (its polling loops
  // read `common::async::cancel_flag(cancel)`).
  common::async::CancellationToken cancel;
};

// The complete answer of a call: a CallToolResult object ({"content":[...]}, optionally "isError"), or
// an error (code, message) answered as a JSON-RPC error.
using ToolAnswer = std::expected<nlohmann::ordered_json, RpcError>;

// The blocking bodies. Each runs on a thread of the blocking pool while the session's search lock is held
// for it; they may run on different threads for different calls (never two of one session at once).
// An exception escaping a body answers the call with -32603 and its text; the session goes on.
class ToolBodies {
 public:
  virtual ~ToolBodies() = default;
  // A new, empty cursor store for a new session.
  virtual std::shared_ptr<tools::CursorStore> new_cursor_store() = 0;
  virtual ToolAnswer run_find_files(const ToolCallEnv& env, const FindFilesParams& params) = 0;
  virtual ToolAnswer run_grep(const ToolCallEnv& env, const GrepParams& params) = 0;
  virtual ToolAnswer run_multi_grep(const ToolCallEnv& env, const MultiGrepParams& params) = 0;
};

}  // namespace quarn_mcp
