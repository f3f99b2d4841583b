#include "common/jsonl/json_tree.h"

#include <nlohmann/json.hpp>

namespace common::jsonl {
namespace {

using nlohmann::json;

// Builds the tree; stops at the 128th level of nesting.
class TreeBuilder {
 public:
  JsonNode root;
  bool too_deep = false;
  bool failed = false;
  std::size_t error_position = 0;
  std::string error_text;

  bool null() { return put(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Boolean;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    JsonNode n;
    if (v >= 0) {
      n.kind = JsonNode::Kind::Unsigned;
      n.unsigned_ = static_cast<std::uint64_t>(v);
    } else {
      n.kind = JsonNode::Kind::Integer;
      n.integer = v;
    }
    return put(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Unsigned;
    n.unsigned_ = v;
    return put(std::move(n));
  }
  bool number_float(json::number_float_t v, const std::string&) {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.floating = v;
    return put(std::move(n));
  }
  bool string(std::string& v) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.string = std::move(v);
    return put(std::move(n));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  bool key(std::string& k) {
    stack_.back()->members.emplace_back(std::move(k), JsonNode{});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    failed = true;
    error_position = position;
    error_text = ex.what();
    return false;
  }

 private:
  // The slot the next value goes into.
  JsonNode* slot() {
    if (stack_.empty()) return &root;
    JsonNode* parent = stack_.back();
    if (parent->kind == JsonNode::Kind::Array) {
      parent->items.emplace_back();
      return &parent->items.back();
    }
    return &parent->members.back().second;
  }
  bool put(JsonNode&& n) {
    *slot() = std::move(n);
    return true;
  }
  bool open(JsonNode::Kind kind) {
    if (stack_.size() >= kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    JsonNode* n = slot();
    n->kind = kind;
    stack_.push_back(n);
    return true;
  }

  std::vector<JsonNode*> stack_;
};

// Turns nlohmann's "syntax error while parsing <context> - <problem>; expected <token>" into the
// short forms the host knows.
std::string short_syntax_message(const std::string& what) {
  std::string_view text(what);
  std::string_view context;
  if (auto at = text.find("while parsing "); at != std::string_view::npos) {
    std::string_view rest = text.substr(at + 14);
    context = rest.substr(0, rest.find(" - "));
  }
  auto has = [&](std::string_view s) { return text.find(s) != std::string_view::npos; };
  if (has("; expected end of input")) return "trailing characters";
  if (has("unexpected end of input") || has("missing closing quote")) {
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (context.starts_with("object")) return "EOF while parsing an object";
    if (context == "array") return "EOF while parsing a list";
    return "EOF while parsing a value";
  }
  if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (has("surrogate")) return "lone surrogate in hex escape";
  if (has("forbidden character after backslash") || has("'\\u' must be followed")) return "invalid escape";
  if (has("number overflow")) return "number out of range";
  if (has("invalid number")) return "invalid number";
  if (has("invalid literal")) return "expected ident";
  if (context == "object key") return "key must be a string";
  if (context == "object separator") return "expected `:`";
  if (context == "object") return "expected `,` or `}`";
  if (context == "array") return "expected `,` or `]`";
  return "expected value";
}

// Calls `at(depth_change)` for every bracket of `text` outside strings (+1 opening, -1 closing) until it
// returns true; gives the index it stopped at, or the text's size.
template <class F>
std::size_t scan_brackets(std::string_view text, F at) {
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if ((c == '[' || c == '{') && at(1)) return i;
    else if ((c == ']' || c == '}') && at(-1)) return i;
  }
  return text.size();
}

// Column of the opening bracket that goes one level beyond the nesting limit.
std::size_t too_deep_column(std::string_view text) {
  std::size_t depth = 0;
  const std::size_t i = scan_brackets(text, [&](int change) {
    if (change > 0) return ++depth > kMaxJsonDepth;
    if (depth > 0) --depth;
    return false;
  });
  return i == text.size() ? i : i + 1;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the bracket that closes the first object or array of `text`.
std::size_t matching_close(std::string_view text) {
  std::size_t depth = 0;
  const std::size_t i = scan_brackets(text, [&](int change) {
    if (change > 0) {
      ++depth;
      return false;
    }
    return depth > 0 && --depth == 0;
  });
  return i == text.size() ? i : i + 1;
}

}  // namespace

std::expected<JsonDocument, JsonSyntaxError> read_json(std::string_view text) {
  TreeBuilder builder;
  json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true);
  if (builder.too_deep) return std::unexpected(JsonSyntaxError{"recursion limit exceeded", too_deep_column(text)});
  std::size_t end = text.size();
  while (end > 0 && is_json_space(text[end - 1])) --end;
  if (!builder.failed) return JsonDocument{std::move(builder.root), end, std::nullopt};
  std::string message = short_syntax_message(builder.error_text);
  JsonSyntaxError error{message, builder.error_position == 0 ? 1 : builder.error_position};
  if (message != "trailing characters") return std::unexpected(std::move(error));
  // The value itself was complete: the caller still checks it first, as a streaming reader would.
  // Only an object or array can be followed by something (a bare scalar fails its type check first),
  // so the value ends at its matching closing bracket.
  std::size_t value_end = matching_close(text);
  std::size_t next = value_end;
  while (next < text.size() && is_json_space(text[next])) ++next;
  error.column = next + 1;
  return JsonDocument{std::move(builder.root), value_end, std::move(error)};
}

}  // namespace common::jsonl
