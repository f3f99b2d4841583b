// Plain paths among the alternatives of a glob union, looked up in sets instead of matched one by one.
//
// Search scopes name many paths at once ("{a,a/**,b,b/**,...}", one pair per path). The engine runs one
// program per alternative and refuses unions beyond `kMaxAlternatives`; a set look-up costs the same
// whatever the number of paths.
//
// Contract
// - An alternative is plain when it holds no wildcard: every character stands for itself, written as is,
//   backslash-escaped ("\*", not "\/"), or as a one-character class of a printable ASCII character other
//   than "/", "!", "^" and "\" ("[*]", "[,]", "[]]"). It must be valid UTF-8.
// - A plain alternative X matches exactly the path X. A plain X followed by "/**" matches every path that
//   begins with X and "/" ("X/" included), as the engine's trailing "**" component does.
// - Matching agrees with `GlobMatcher` compiled with `glob_set_options()` on every alternative taken;
//   other alternatives are left to the caller (`add` returns false).
// - `top_level_alternatives` splits a pattern that is one brace group at its top-level commas, skipping
//   classes, escapes and nested groups by the engine's rules, without any cap on the count.
//
// Thread safety: `add` builds; a built `PlainPaths` is immutable and `matches` may run on any number of
// threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quarn_search::glob {

class PlainPaths {
 public:
  // Takes the alternative and returns true when it is plain; returns false and keeps nothing otherwise.
  bool add(std::string_view alternative);
  bool matches(std::string_view path) const;
  bool empty() const { return exact_.empty() && below_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;
  Set exact_;  // X: the path itself
  Set below_;  // X/**: paths that begin with X and "/"
};

// The alternatives of a pattern that is one brace group ("{a,b/**,c*}" gives a, b/**, c*), as views into
// it; nothing when the pattern is not one group or is malformed.
std::optional<std::vector<std::string_view>> top_level_alternatives(std::string_view pattern);

}  // namespace quarn_search::glob
