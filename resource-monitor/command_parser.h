// Turns one input line into a `Command`.
//
// A command is a JSON object whose "type" member names the variant and whose other members are the
// variant's fields (in any order; unknown members are ignored, a repeated field is refused), or a
// JSON array holding the type name and then the fields in declaration order. Failures carry the
// texts the host matches on, e.g. "missing field `version`" or "invalid type: string \"3\",
// expected u32"; syntax errors and problems with the value as a whole or its "type" end with
// " at line 1 column N".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "resource-monitor/command.h"

namespace tovanik::monitor {

// Pure: no state, no I/O.
std::expected<Command, std::string> parse_command(std::string_view line);

}  // namespace tovanik::monitor
