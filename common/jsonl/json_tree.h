// Strict reading of one JSON text into a tree that keeps every member, duplicates included, in input
// order, so a reader of commands can refuse a repeated field.
//
// Contract:
// - The text must be exactly one JSON value (RFC 8259) with only space, tab, line feed and carriage return
//   around it. Anything else after the value (a second value, a NUL byte, any other byte) is reported as
//   `TrailingCharacters`; the value read so far is still returned (see `JsonDocument::trailing`), so a
//   caller can report what is wrong with the value first, as a streaming reader would.
// - No byte order mark, no comments, no NaN/Infinity, no leading zeros or "+" on numbers. Strings must be
//   valid UTF-8 without raw control bytes; escapes decode to UTF-8 ("\u0000" gives a NUL byte inside the
//   string, which the caller may refuse); a lone surrogate escape is an error.
// - Nesting is at most `kMaxJsonDepth` arrays and objects; opening one more fails with `DepthLimit` at
//   that bracket. Reading is recursive to that depth only.
// - Numbers: a non-negative integer is `Unsigned` (so is "-0"), a negative one `Integer`, an integer
//   beyond 64 bits, a fraction or an exponent `Float`; a float beyond the double range is an error.
// - Errors carry a kind decided by the token and the position where reading stopped (never by any
//   library's message text) and the 1-based byte column there. Each program maps kinds to its own texts.
// Pure; safe from any thread.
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
  std::int64_t integer = 0;     // Integer: negative values
  std::uint64_t unsigned_ = 0;  // Unsigned: values from 0
  double floating = 0;          // Float: fractions, exponents and integers beyond 64 bits
  std::string string;
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
};

enum class JsonErrorKind : std::uint8_t {
  EofInValue,              // the text ended where a value was expected
  EofInString,             // ... inside a string
  EofInObject,             // ... inside an object, after "{", a key, ":" or a member
  EofInArray,              // ... after an element of an array
  ExpectedValue,           // "}", "]", "," or ":" where a value was expected
  InvalidLiteral,          // a byte that starts no token, or a misspelt true/false/null
  KeyMustBeString,         // a token other than a string where a member name was expected
  ExpectedColon,           // a token other than ":" after a member name
  ExpectedCommaOrObjectEnd,
  ExpectedCommaOrArrayEnd,
  ControlCharacterInString,  // a raw byte below 0x20 inside a string
  InvalidEscape,           // an unknown escape, or "\u" without four hex digits
  LoneSurrogate,           // a surrogate escape without its other half
  InvalidUtf8InString,     // bytes inside a string that are not UTF-8
  InvalidNumber,
  NumberOutOfRange,        // a float beyond the double range
  DepthLimit,
  TrailingCharacters,      // something other than white space after the value
};

struct JsonSyntaxError {
  JsonErrorKind kind;
  std::size_t column = 1;  // 1-based byte column where reading stopped
};

struct JsonDocument {
  JsonNode root;
  // Column of the value's last byte; an error found after reading the whole value is reported there.
  std::size_t end_column = 0;
  // Set when something other than white space follows the value.
  std::optional<JsonSyntaxError> trailing;
};

inline constexpr std::size_t kMaxJsonDepth = 127;

std::expected<JsonDocument, JsonSyntaxError> read_json(std::string_view text);

}  // namespace common::jsonl
