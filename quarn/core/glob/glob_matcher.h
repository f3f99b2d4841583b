// The glob engine of the search library: one compiler and one matcher behind every glob user
// (query glob constraints, scopes, ignore rules, watch patterns).
//
// Contract:
// - Patterns come from outside (MCP clients, ignore files), so matching is linear in the path length
//   for a compiled pattern: a pattern is compiled to a small automaton that is simulated state-set by
//   state-set, never by backtracking. Brace alternatives are expanded at compile time under a cap
//   (`kMaxAlternatives`, `kMaxCompiledSize`), and patterns longer than `kMaxPatternBytes` are refused.
// - Syntax: `*` (any run of characters within one path component when `literal_separator` is on),
//   `?` (one character), `[...]` classes with ranges and `!`/`^` negation, `{a,b}` alternatives (nesting
//   allowed), `**` as a whole component (any number of components; `a/**` also matches `a/`), `\` escapes
//   when `backslash_escape` is on. A `**` that is not a whole component acts as `*`.
// - Characters are UTF-8 code points: `?` and classes consume a whole character; invalid bytes count as
//   one character each. A leading dot in a name is not special. Letter case is exact unless
//   `ascii_case_insensitive` (ASCII letters only).
// - `basename_rule`: a pattern without "/" matches the last component of a path at any depth (as if it
//   were written `**/pattern`). `strip_dot_slash`: leading "./" pieces of the pattern are ignored.
//
// Thread safety: a compiled `GlobMatcher` is immutable; `matches` and `match_batch` may be called from any
// number of threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_search::glob {

inline constexpr std::size_t kMaxPatternBytes = 4096;
inline constexpr std::size_t kMaxAlternatives = 256;
// Sum of the token counts of all expanded alternatives.
inline constexpr std::size_t kMaxCompiledSize = 65536;

struct GlobOptions {
  bool literal_separator = true;
  bool backslash_escape = true;
  bool ascii_case_insensitive = false;
  bool basename_rule = false;
  bool strip_dot_slash = false;
};

// Options of the two routes of query globs. Both keep `*` inside one component and case-sensitive
// matching; the native route adds the basename rule and ignores a leading "./".
GlobOptions native_options();
GlobOptions glob_set_options();

enum class GlobErrorKind : std::uint8_t {
  PatternTooLong,
  UnclosedClass,
  UnclosedAlternates,
  DanglingEscape,
  InvalidRange,
  TooManyAlternatives,
};

struct GlobError {
  GlobErrorKind kind;
  std::size_t position;  // byte offset in the pattern where the problem was found
  std::string message() const;
};

// Outcome of a batch match; the numbering follows the batch interface the index layer expects
// (0 = matches found, 3 = no match, anything else = failure).
enum class BatchResult : int {
  Matched = 0,
  NoMatch = 3,
  NoSpace = 1,
  Aborted = 2,
  ReadFailed = 4,
  PermissionDenied = 5,
  NameTooLong = 6,
};
std::string_view batch_result_name(BatchResult r);

class GlobMatcher {
 public:
  static std::expected<GlobMatcher, GlobError> compile(std::string_view pattern, const GlobOptions& options);

  bool matches(std::string_view path) const;

  // Appends the ascending positions of the matching paths. `cancel`, when given, is checked every
  // 4096 paths; a raised flag stops the batch with `Aborted` (positions found so far stay appended).
  BatchResult match_batch(std::span<const std::string_view> paths, std::vector<std::uint32_t>& out,
                          const std::atomic<bool>* cancel = nullptr) const;

  const std::string& pattern() const { return pattern_; }
  const GlobOptions& options() const { return options_; }

  struct Program;  // compiled form of one brace-free alternative

 private:
  GlobMatcher() = default;  // only `compile` makes matchers, so every matcher has its programs

  std::string pattern_;
  GlobOptions options_;
  bool basename_only_ = false;
  std::shared_ptr<const std::vector<Program>> programs_;
};

}  // namespace quarn_search::glob
