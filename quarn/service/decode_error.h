// DecodeError: why bytes from a peer could not be read as the record expected, for every reader of the
// service's wire (a program frame's MessagePack body, a control line's JSON, the endpoint file).
//
// `text` is the reader's exact text, the one a peer gets back after "malformed frame: " or "malformed
// message: " and the log shows; `kind` sorts the failures so that callers and tests need not parse it:
//   Syntax     not a well-formed value: JSON syntax, bytes after the value, a reserved MessagePack marker,
//              text that is not UTF-8
//   Truncated  the body ends inside a value
//   Depth      values nested deeper than the reader allows
//   Type       a value of another type than the one expected ("invalid type: ...", a payload where a unit
//              variant takes none)
//   Value      the right type, but a value out of range or a name no variant has
//   Length     a record or a one-entry map with the wrong number of elements
//   Field      a required field missing, or a field given twice
// Thread-safety: a value.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace quarn_service {

struct DecodeError {
  enum class Kind : std::uint8_t { Syntax, Truncated, Depth, Type, Value, Length, Field };
  Kind kind = Kind::Syntax;
  std::string text{};

  const std::string& display() const { return text; }
  bool operator==(const DecodeError&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const DecodeError& e) { return out << e.text; }

}  // namespace quarn_service
