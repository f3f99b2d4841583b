// The MCP layer's failures below the answers a client reads (those are `RpcError`s, message.h): a kind that
// callers branch on and the text that logs and wrapping errors show.
//
// Contract
// - `message` is the whole text; the kind adds nothing to it, so texts stay what they were when they were
//   bare strings.
// Plain value; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace quarn_mcp {

enum class McpErrorKind : std::uint8_t {
  invalid_arguments,  // a tool call's arguments do not decode (answered -32602 with the text)
  transport_closed,   // the session's line transport was closed: "Transport is closed"
  write_failed,       // a write to the peer failed, so nothing more reaches it
  handshake,          // the session did not start: input ended, or the initialize exchange went wrong
  task_failed,        // a job on the blocking pool threw or never ran
  task_cancelled,     // the wait for such a job was cancelled (the job itself runs to its end)
};

struct McpError {
  McpErrorKind kind{};
  std::string message;
  bool operator==(const McpError&) const = default;
};

}  // namespace quarn_mcp
