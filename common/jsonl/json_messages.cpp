/*
 * Turns an error kind or a parsed value into the words used in error messages. Both functions are
 * plain switches without state. `syntax_message` returns views of string literals, which stay
 * valid for the whole run, while `describe_json` builds a new string that can hold the value
 * itself.
 */
#include "common/jsonl/json_messages.h"

#include "common/jsonl/escape.h"
#include "common/jsonl/number_text.h"

namespace common::jsonl {

std::string_view syntax_message(JsonErrorKind kind) {
  using E = JsonErrorKind;
  switch (kind) {
    case E::EofInValue: return "EOF while parsing a value";
    case E::EofInString: return "EOF while parsing a string";
    case E::EofInObject: return "EOF while parsing an object";
    case E::EofInArray: return "EOF while parsing a list";
    case E::ExpectedValue: return "expected value";
    case E::InvalidLiteral: return "expected ident";
    case E::KeyMustBeString: return "key must be a string";
    case E::ExpectedColon: return "expected `:`";
    case E::ExpectedCommaOrObjectEnd: return "expected `,` or `}`";
    case E::ExpectedCommaOrArrayEnd: return "expected `,` or `]`";
    case E::ControlCharacterInString: return "control character (\\u0000-\\u001F) found while parsing a string";
    case E::InvalidEscape: return "invalid escape";
    case E::LoneSurrogate: return "lone surrogate in hex escape";
    case E::InvalidUtf8InString: return "invalid unicode code point";
    case E::InvalidNumber: return "invalid number";
    case E::NumberOutOfRange: return "number out of range";
    case E::DepthLimit: return "recursion limit exceeded";
    case E::TrailingCharacters: return "trailing characters";
  }
  // Reached for a kind that matches no case, so there is a text even then.
  return "expected value";
}

std::string describe_json(const JsonNode& node) {
  using K = JsonNode::Kind;
  switch (node.kind) {
    case K::Null: return "null";
    case K::Boolean: return node.boolean ? "boolean `true`" : "boolean `false`";
    // Both integer kinds read the same in a message, whether the number was stored as signed or
    // unsigned.
    case K::Integer: return "integer `" + std::to_string(node.integer) + "`";
    case K::Unsigned: return "integer `" + std::to_string(node.unsigned_) + "`";
    case K::Float: return "floating point `" + plain_decimal(node.floating) + "`";
    case K::String: {
      // The string is escaped again, so a line break in it shows as \n and the description stays
      // on one line.
      std::string quoted;
      append_json_string(quoted, node.string);
      return "string " + quoted;
    }
    case K::Array: return "sequence";
    case K::Object: return "map";
  }
  return "value";
}

}  // namespace common::jsonl
