// Log levels and the level word of --log-level.
//
// Contract: levels from most to least verbose: trace, debug, info, warn, error. An event passes a threshold
// when its level is at or above it. `parse_log_level`: no text gives info; otherwise Unicode white space is
// trimmed from both ends and the rest compared without case: the five names give their level, anything
// else gives info. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn_search::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

Level parse_log_level(std::optional<std::string_view> text);
// "TRACE", "DEBUG", " INFO", " WARN", "ERROR": the five-column form used in log lines.
std::string_view level_label(Level level);
// An exact level word ("trace" ... "error", any letter case), for filter directives.
std::optional<Level> level_from_word(std::string_view word);

}  // namespace quarn_search::log
