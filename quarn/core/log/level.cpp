#include "quarn/core/log/level.h"

#include <string>

#include "common/utf8/utf8.h"

namespace quarn_search::log {

std::optional<Level> level_from_word(std::string_view word) {
  std::string lower(word);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

Level parse_log_level(std::optional<std::string_view> text) {
  if (!text) return Level::Info;
  // Only ASCII letters can spell a level name, so ASCII lower-casing decides the same as full Unicode
  // lower-casing would.
  return level_from_word(common::utf8::trim_white_space(*text)).value_or(Level::Info);
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

}  // namespace quarn_search::log
