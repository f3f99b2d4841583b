// How a relative file path meets the index: its directory in the index's form (components each followed
// by "/", the base itself ""), and its name after the last "/". Pure; safe from any thread.
#pragma once

#include <string_view>

namespace quarn_search::index {

struct RelativeSplit {
  std::string_view dir;   // "a/b/" for "a/b/c.txt"; "" for "c.txt"
  std::string_view name;  // "c.txt"; "" when the path ends in "/"
};

// Both views point into `rel`; dir.size() is where the name starts.
constexpr RelativeSplit split_relative(std::string_view rel) noexcept {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {rel.substr(0, 0), rel};
  return {rel.substr(0, slash + 1), rel.substr(slash + 1)};
}

}  // namespace quarn_search::index
