/*
 * Turns directive text into an ordered list of target prefixes and levels, and answers from it
 * whether an event passes. Parsing does the ordering work: the list is sorted so that the first
 * prefix match is the right one, and enabled() can stop there. Levels grow with severity, so a
 * smaller level means more output.
 */
#include "quarn/core/log/env_filter.h"

#include <algorithm>

namespace quarn_search::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Setting bit 0x20 turns an ASCII capital into its small letter, so "OFF" and "Off" match too.
bool is_off(std::string_view w) {
  return w.size() == 3 && (w[0] | 0x20) == 'o' && (w[1] | 0x20) == 'f' && (w[2] | 0x20) == 'f';
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (const char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<EnvFilter> EnvFilter::from_directives(std::string_view text) {
  EnvFilter f;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        // The order of these tests matters: "off" and "debug" are also valid target names and
        // would otherwise be read as targets at Trace.
        if (is_off(item)) {
          f.directives_.push_back({"", std::nullopt});
        } else if (const auto lvl = level_from_word(item)) {
          f.directives_.push_back({"", lvl});
        } else if (valid_target(item)) {
          f.directives_.push_back({std::string(item), Level::Trace});
        }
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        const std::string_view word = trim(item.substr(eq + 1));
        // An empty target is refused here, so "=info" is skipped and does not become a default.
        if (valid_target(target)) {
          if (is_off(word)) {
            f.directives_.push_back({std::string(target), std::nullopt});
          } else if (const auto lvl = level_from_word(word)) {
            f.directives_.push_back({std::string(target), lvl});
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (f.directives_.empty()) return std::nullopt;
  // Longest target first; among equals the later directive wins, as a user expects from overriding.
  std::reverse(f.directives_.begin(), f.directives_.end());
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

EnvFilter EnvFilter::from_level(Level level) {
  EnvFilter f;
  f.directives_.push_back({"", level});
  return f;
}

bool EnvFilter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    // This compares plain text, not whole name parts: a directive for "a::scan" also covers
    // "a::scanner". An empty target matches every event, and sorting has put it last.
    if (target.substr(0, d.target.size()) != d.target) continue;
    return d.level.has_value() && level >= *d.level;
  }
  return false;
}

// Directives that are off have no level and are passed over.
std::optional<Level> EnvFilter::max_verbosity() const {
  std::optional<Level> most;
  for (const Directive& d : directives_)
    if (d.level && (!most || *d.level < *most)) most = d.level;
  return most;
}

}  // namespace quarn_search::log
