// EnvFilter: which events pass, from directives such as "info,quarn_search::scan=debug,quarn_mcp=off".
//
// Contract
// - A directive is "LEVEL", "TARGET" (all levels of that target) or "TARGET=LEVEL"; LEVEL is trace, debug,
//   info, warn, error or off (any letter case). Directives are separated by commas; invalid ones are
//   skipped. A target directive applies to every event target that starts with its text; the longest
//   matching one wins, and a bare level applies where none matches (no bare level: nothing passes there).
// - `from_directives` returns nullopt when the text yields no valid directive; the caller then uses
//   `from_level`.
// - `max_verbosity` is the most verbose level any directive lets through, for a cheap first check.
// Thread-safety: immutable after construction; `enabled` may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/core/log/level.h"

namespace quarn_search::log {

// The environment variable holding the directives.
inline constexpr const char* kDirectiveEnvVar = "QUARN_LOG";

class EnvFilter {
 public:
  static std::optional<EnvFilter> from_directives(std::string_view text);
  static EnvFilter from_level(Level level);

  bool enabled(Level level, std::string_view target) const;
  // nullopt when every directive is "off".
  std::optional<Level> max_verbosity() const;

 private:
  struct Directive {
    std::string target;          // empty: the default
    std::optional<Level> level;  // nullopt: off
  };
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace quarn_search::log
