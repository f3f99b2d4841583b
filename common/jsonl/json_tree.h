// Strict reading of one JSON text into a tree that keeps every member, duplicates included, in
// input order, so a reader of commands can refuse a repeated field.
//
// Syntax comes from nlohmann-json's SAX reader (RFC 8259: only space, tab, line feed and carriage
// return around the value); its failures are turned into short messages ("EOF while parsing an
// object", "expected value", "key must be a string", "trailing characters", "recursion limit
// exceeded") with the byte column where the reader stood. Nesting is limited to 127 levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::jsonl {

struct JsonNode {
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Integer: negative values
  std::uint64_t unsigned_ = 0;  // Unsigned: values from 0
  double floating = 0;         // Float: fractions, exponents and integers beyond 64 bits
  std::string string;
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
};

struct JsonSyntaxError {
  std::string message;  // without position
  std::size_t column = 0;  // 1-based
};

struct JsonDocument {
  JsonNode root;
  // Column just after the value; an error found after reading the whole value is reported there.
  std::size_t end_column = 0;
  // Set when something other than white space follows the value ("trailing characters").
  std::optional<JsonSyntaxError> trailing;
};

inline constexpr std::size_t kMaxJsonDepth = 127;

std::expected<JsonDocument, JsonSyntaxError> read_json(std::string_view text);

}  // namespace common::jsonl
