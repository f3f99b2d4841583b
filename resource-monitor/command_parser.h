// Turns one input line into a `Command`.
//
// A command is a JSON object whose "type" member names the variant and whose other members are the
// variant's fields (in any order; unknown members are ignored, a repeated field is refused), or a
// JSON array holding the type name and then the fields in declaration order. A failure is a
// `CommandError`: its kind sorts it for callers and tests, its message is the text the host matches
// on, e.g. "missing field `version`" or "invalid type: string \"3\", expected u32"; syntax errors and
// problems with the value as a whole or its "type" end with " at line 1 column N".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/jsonl/json_tree.h"
#include "resource-monitor/command.h"

namespace tovanik::monitor {

struct CommandError {
  enum class Kind : std::uint8_t {
    Syntax,          // the line is not exactly one JSON value; `syntax` says what the JSON reader met
    UnknownCommand,  // "type" is a string that names no command
    MissingField,    // a required field (or "type") is absent
    DuplicateField,  // a field (or "type") is given twice
    WrongType,       // a value of another JSON type than expected, the line as a whole included
    BadValue,        // a number of the right type out of range, e.g. negative or beyond u32
    WrongLength,     // an array form with too few or too many elements
  };
  Kind kind = Kind::Syntax;
  std::optional<common::jsonl::JsonErrorKind> syntax{};  // set exactly when kind is Syntax
  std::string message{};

  bool operator==(const CommandError&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const CommandError& e) { return out << e.message; }

// Pure: no state, no I/O.
std::expected<Command, CommandError> parse_command(std::string_view line);

}  // namespace tovanik::monitor
