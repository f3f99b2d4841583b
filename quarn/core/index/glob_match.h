// Glob constraints and watch patterns matched against relative index paths (directory paths end with
// "/"), through the glob engine's two routes:
// - native: patterns without "/", or with a "**" component and no "{"; the basename rule applies (a
//   pattern without "/" matches the last component at any depth) and a leading "./" is ignored;
// - glob-set: every other pattern; built with "**/" in front when it has no "/", `*`/`?`/classes never
//   match "/", backslash escapes on, case-sensitive.
// Both routes keep `*` inside one component and treat a leading dot like any other character.
// A pattern that does not compile never matches (and its negation matches everything).
// Glob constraints only: a glob-set pattern that the engine refuses (its caps on alternatives and bytes)
// but that is one brace group holding plain paths still compiles, as a `GlobPattern::Union`: the plain
// alternatives are looked up in sets (plain_paths.h) and the others compiled together. Scopes hand over
// such groups of any size; watch patterns keep the engine's limits.
//
// Thread safety: compiled patterns are immutable and may be matched from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn/core/glob/glob_matcher.h"
#include "quarn/core/glob/plain_paths.h"
#include "quarn/core/pool/thread_pool.h"
#include "quarn/query-parser/constraints.h"

namespace quarn_search {

struct GlobPattern {
  struct Native {
    glob::GlobMatcher matcher;  // compiled with the native option set, reused at every match
  };
  struct Generic {
    std::unique_ptr<glob::GlobMatcher> matcher;
  };
  struct Union {
    std::shared_ptr<const glob::PlainPaths> plain;
    std::unique_ptr<glob::GlobMatcher> rest;  // the other alternatives; null when there are none
  };
  std::variant<Native, Generic, Union> value;
};

namespace glob {

using quarn_query_parser::Constraint;
// One flag (0 or 1) per path.
using MatchFlags = std::vector<std::uint8_t>;

bool needs_generic_matcher(std::string_view pattern);
std::optional<glob::GlobMatcher> build_matcher(std::string_view pattern);
std::optional<GlobPattern> compile_glob(std::string_view pattern);
// `compile_glob`, falling back to a `GlobPattern::Union` (see above).
std::optional<GlobPattern> compile_glob_constraint(std::string_view pattern);
// One entry per Glob constraint (looking through Not wrappers, `compile_glob_constraint`), in order.
std::vector<std::optional<GlobPattern>> compile_globs(std::span<const Constraint> constraints);
bool match_one(const GlobPattern& pattern, std::string_view path);

// One flag vector per Glob constraint, each as long as `paths`. The glob-set route runs in parallel blocks
// on `pool` (the search pool when null) from 10000 paths; the native route is one batch call here.
std::vector<MatchFlags> match_paths(std::span<const Constraint> constraints, std::span<const std::string_view> paths,
                                    ThreadPool* pool = nullptr);

// Appends the ascending positions of the paths that match.
void filter_paths_by_pattern(const GlobPattern& pattern, std::span<const std::string_view> paths,
                             std::vector<std::uint32_t>& out);

// The Glob constraint inside any number of Not wrappers, or null.
const Constraint::Glob* glob_of(const Constraint& c);

}  // namespace glob

}  // namespace quarn_search
