// The interface of a matcher the line searcher can drive.
//
// A matcher finds the first match in a haystack and says which line terminator, if any, it respects. The
// searcher binds matchers statically (a template parameter), so a matcher is any type with:
//
//   using Error = NoError;
//   std::optional<Match> find(std::string_view haystack) const;
//   std::optional<LineTerminator> declared_terminator() const;
//
// `find` returns the leftmost match as offsets relative to `haystack` (start <= end <= haystack.size()).
// A matcher that declares a terminator promises that the line-by-line strategy may be used with it: it
// never needs to see more than one line to decide a match the searcher will report. Every matcher of
// content grep has the error type `NoError`: their `find` cannot fail, so the interface has no error path.
// Matchers are shared read-only by the workers of one search: `find` must be safe to call concurrently.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>

#include "quarn/grep/lines.h"

namespace quarn_grep {

// A match: byte offsets, end exclusive.
struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Match&, const Match&) = default;
};

// The error type of a matcher that cannot fail: it has no values.
struct NoError {
  NoError() = delete;
};

template <typename M>
concept LineMatcher = requires(const M& m, std::string_view haystack) {
  typename M::Error;
  requires std::same_as<typename M::Error, NoError>;
  { m.find(haystack) } -> std::same_as<std::optional<Match>>;
  { m.declared_terminator() } -> std::same_as<std::optional<LineTerminator>>;
};

}  // namespace quarn_grep
