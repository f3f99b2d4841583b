// JSON-RPC 2.0 messages of an MCP session: the client messages the transport decodes, and the lines the
// server writes.
//
// Decoding is strict: a line decodes only as one of the four kinds below, with "jsonrpc" "2.0", an id that
// is an integer or a string, and the parameters each known method needs:
//   initialize: "protocolVersion" (string), "capabilities" (object), "clientInfo" {"name","version"};
//   tools/call: "name" (string), "arguments" absent, null or an object;
//   notifications/cancelled: "requestId"; notifications/progress: "progressToken" and "progress" (number).
// A request may carry any method (unknown ones are custom requests); a notification decodes only with one
// of the known notification methods; "params", when present, must be an object.
// Writing: members "jsonrpc", "id" (left out for an error without id), then "result" or "error" {"code",
// "message"}; compact, one line, no trailing line feed (the transport adds it).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace quarn_mcp {

struct RpcError {
  std::int32_t code = 0;
  std::string message;
  bool operator==(const RpcError&) const = default;
};

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

struct Request {
  nlohmann::json id;      // integer or string
  std::string method;
  nlohmann::json params;  // null when absent
};
struct Notification {
  std::string method;
  nlohmann::json params;
};
struct Response {
  nlohmann::json id;
  nlohmann::json result;
};
struct ErrorMessage {
  std::optional<nlohmann::json> id;
  RpcError error;
};
using ClientMessage = std::variant<Request, Notification, Response, ErrorMessage>;

// Why a line did not decode (`text`, for the log), with what the transport's drop rule reads of it: the
// line's "method" when the line is a JSON object with a string "method", and whether that object has an
// "id" member (of any value).
struct DecodeError {
  std::string text;
  std::optional<std::string> method;
  bool has_id = false;
};

// The line is parsed once, without exceptions.
std::expected<ClientMessage, DecodeError> decode_client_message(std::string_view line);

bool is_known_notification(std::string_view method);
bool is_standard_request(std::string_view method);

// The message as compact JSON, for logs and error texts.
std::string describe(const ClientMessage& message);

std::string response_line(const nlohmann::json& id, const nlohmann::ordered_json& result);
std::string error_line(const std::optional<nlohmann::json>& id, const RpcError& error);
// {"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}}
std::string parse_error_line();

// Compact JSON with invalid UTF-8 replaced (never throws on text).
std::string dump(const nlohmann::json& v);
std::string dump(const nlohmann::ordered_json& v);

}  // namespace quarn_mcp
