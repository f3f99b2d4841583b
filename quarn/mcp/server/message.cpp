/*
 * Turns one line of JSON text into a typed client message, and typed answers back into JSON text.
 * Decoding runs in stages: syntax, envelope (`jsonrpc`, `id`, `params`), then the kind of message,
 * with parameter checks for the few methods that have them. The first stage that fails decides the
 * error text. The encoders share `dump`, so their output is compact and holds no raw line break.
 * There is no state between calls.
 */
#include "quarn/mcp/server/message.h"

#include <array>

namespace quarn_mcp {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 9> kKnownNotifications{
    "notifications/cancelled",          "notifications/initialized",
    "notifications/message",            "notifications/progress",
    "notifications/prompts/list_changed", "notifications/resources/list_changed",
    "notifications/resources/updated",  "notifications/roots/list_changed",
    "notifications/tools/list_changed"};

// Decoding does not consult this table: a request with any other method name still decodes,
// whereas a notification missing from the table above is refused.
constexpr std::array<std::string_view, 15> kStandardRequests{
    "ping",          "initialize",     "tools/call",           "tools/list",
    "roots/list",    "prompts/get",    "prompts/list",         "resources/list",
    "resources/read", "resources/subscribe", "resources/unsubscribe", "resources/templates/list",
    "logging/setLevel", "completion/complete", "sampling/createMessage"};

// The library's tree builder with a syntax error kept, not thrown: its text is the one the library's
// exception would carry.
class TreeReader : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit TreeReader(json& out) : json_sax_dom_parser(out, /*allow_exceptions=*/false) {}
  // The parser calls this through the handler's static type, so it hides the base version without
  // being virtual. It is a template because the exception type varies, for example a syntax error
  // or a number out of range. Returning false stops the parse and makes `sax_parse` return false.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error = e.what();
    return false;
  }
  std::string error;
};

// Accepts negative and unsigned integers too; null, 1.0 and 1.5 are refused.
bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

bool is_string_member(const json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string();
}

// The parameter checks of the methods whose parameters the session reads.
std::optional<std::string> check_request_params(const std::string& method, const json& params) {
  if (method == "initialize") {
    if (!params.is_object()) return "missing field `params`";
    if (!is_string_member(params, "protocolVersion")) return "initialize: invalid or missing `protocolVersion`";
    auto caps = params.find("capabilities");
    if (caps == params.end() || !caps->is_object()) return "initialize: invalid or missing `capabilities`";
    auto info = params.find("clientInfo");
    if (info == params.end() || !info->is_object() || !is_string_member(*info, "name") ||
        !is_string_member(*info, "version"))
      return "initialize: invalid or missing `clientInfo`";
  } else if (method == "tools/call") {
    if (!params.is_object()) return "missing field `params`";
    if (!is_string_member(params, "name")) return "tools/call: invalid or missing `name`";
    auto args = params.find("arguments");
    // Absent and null `arguments` both pass, so code reading them later must cope with either.
    if (args != params.end() && !args->is_null() && !args->is_object())
      return "tools/call: `arguments` must be an object";
  }
  return std::nullopt;
}

std::optional<std::string> check_notification_params(const std::string& method, const json& params) {
  if (method == "notifications/cancelled") {
    // `contains` has to come before the indexing, because `[]` on a const object requires the key
    // to exist.
    if (!params.is_object() || !params.contains("requestId") || !valid_id(params["requestId"]))
      return "notifications/cancelled: invalid or missing `requestId`";
  } else if (method == "notifications/progress") {
    if (!params.is_object() || !params.contains("progressToken") || !params.contains("progress") ||
        !params["progress"].is_number())
      return "notifications/progress: invalid or missing `progressToken` or `progress`";
  }
  return std::nullopt;
}

}  // namespace

bool is_known_notification(std::string_view method) {
  for (auto m : kKnownNotifications)
    if (m == method) return true;
  return false;
}

bool is_standard_request(std::string_view method) {
  for (auto m : kStandardRequests)
    if (m == method) return true;
  return false;
}

std::expected<ClientMessage, DecodeError> decode_client_message(std::string_view line) {
  json v;
  TreeReader reader(v);
  // The whole line must be one JSON value: text after it is a syntax error as well. Nothing can be
  // said about an id or method at this point, hence the empty fields.
  if (!json::sax_parse(line, &reader)) return std::unexpected(DecodeError{std::move(reader.error), std::nullopt, false});
  if (!v.is_object()) return std::unexpected(DecodeError{"a JSON-RPC message must be an object", std::nullopt, false});
  // Usable only once `v` is known to be an object. It notes whether an `id` key was present, even
  // an invalid one such as 1.5, and the method if it is a string.
  auto fail = [&](std::string text) {
    DecodeError e{std::move(text), std::nullopt, v.contains("id")};
    if (auto m = v.find("method"); m != v.end() && m->is_string()) e.method = m->get<std::string>();
    return std::unexpected(std::move(e));
  };
  auto version = v.find("jsonrpc");
  if (version == v.end() || *version != "2.0") return fail("missing or wrong `jsonrpc` version");
  const auto id = v.find("id");
  if (id != v.end() && !valid_id(*id)) return fail("`id` must be an integer or a string");
  auto params_it = v.find("params");
  // A missing `params` and an explicit null become the same null value, and both are accepted
  // here.
  json params = params_it == v.end() ? json() : *params_it;
  if (!params.is_null() && !params.is_object()) return fail("`params` must be an object");

  // The order of the tests settles mixed messages: `method` wins over `result`, and `result` over
  // `error`. With a method, the presence of `id` alone separates a request from a notification.
  if (auto method = v.find("method"); method != v.end()) {
    if (!method->is_string()) return fail("`method` must be a string");
    std::string m = method->get<std::string>();
    if (id != v.end()) {
      if (auto err = check_request_params(m, params)) return fail(*err);
      return Request{*id, std::move(m), std::move(params)};
    }
    if (!is_known_notification(m)) return fail("unknown notification `" + m + "`");
    if (auto err = check_notification_params(m, params)) return fail(*err);
    return Notification{std::move(m), std::move(params)};
  }
  if (auto result = v.find("result"); result != v.end()) {
    if (id == v.end()) return fail("missing field `id`");
    return Response{*id, *result};
  }
  if (auto error = v.find("error"); error != v.end()) {
    if (!error->is_object()) return fail("`error` must be an object");
    auto code = error->find("code");
    auto message = error->find("message");
    if (code == error->end() || !code->is_number_integer() || message == error->end() || !message->is_string())
      return fail("`error` needs `code` and `message`");
    const auto c = code->get<std::int64_t>();
    // Checked while still 64 bits wide, since the cast below would change the value: 2147483648 is
    // refused, 2147483647 passes.
    if (c < INT32_MIN || c > INT32_MAX) return fail("`code` out of range");
    ErrorMessage e{std::nullopt, RpcError{static_cast<std::int32_t>(c), message->get<std::string>()}};
    // An error may come without an id, unlike a result, so the field stays empty then.
    if (id != v.end()) e.id = *id;
    return e;
  }
  return fail("data did not match any variant of JSON-RPC message");
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string describe(const ClientMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        // The ordered type keeps members in the order they are assigned below; plain `json` would
        // sort them by key.
        nlohmann::ordered_json j;
        j["jsonrpc"] = "2.0";
        if constexpr (std::is_same_v<T, Request>) {
          j["id"] = m.id;
          j["method"] = m.method;
          if (!m.params.is_null()) j["params"] = m.params;
        } else if constexpr (std::is_same_v<T, Notification>) {
          j["method"] = m.method;
          if (!m.params.is_null()) j["params"] = m.params;
        } else if constexpr (std::is_same_v<T, Response>) {
          j["id"] = m.id;
          j["result"] = m.result;
        } else {
          if (m.id) j["id"] = *m.id;
          j["error"] = {{"code", m.error.code}, {"message", m.error.message}};
        }
        return dump(j);
      },
      message);
}

// Joined by hand, so `result` keeps its own member order and is not copied into another tree. Id 7
// with an empty object gives {"jsonrpc":"2.0","id":7,"result":{}}. The caller adds any line
// ending.
std::string response_line(const json& id, const nlohmann::ordered_json& result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += dump(id);
  out += R"(,"result":)";
  out += dump(result);
  out += '}';
  return out;
}

// Without an id the member is left out, not written as null.
std::string error_line(const std::optional<json>& id, const RpcError& error) {
  std::string out = R"({"jsonrpc":"2.0",)";
  if (id) {
    out += R"("id":)";
    out += dump(*id);
    out += ',';
  }
  out += R"("error":{"code":)";
  out += std::to_string(error.code);
  out += R"(,"message":)";
  // Going through `json` adds the quotes and escapes what the message contains.
  out += dump(json(error.message));
  out += "}}";
  return out;
}

std::string parse_error_line() { return error_line(std::nullopt, RpcError{kParseError, "Parse error"}); }

}  // namespace quarn_mcp
