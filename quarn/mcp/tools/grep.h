// The body of the grep tool: lines matching one pattern (plain text, expression or literal), narrowed by
// "path", "paths", "globs" and the query language's constraints, one page per call with a cursor for the
// next.
//
// - Pattern: "regex" as given; "auto" an expression exactly when the parsed grep text holds an expression
//   metacharacter; "literal" plain text, except that a text holding backslash-n becomes its escaped
//   expression (a backslash as "[\\]") so the two characters are searched, not a line feed.
// - Page size from "maxResults" (default 100, 30 with "definitions_only", at most 200); context as
//   `window` says; per-file cap from "max_matches_per_file" (1 for "files_with_matches").
// - Phases: a definitions search looks for definitions, then for all matches ("No matching definitions
//   found. Showing other matches:"), then approximately for definitions and for all matches (fuzzy, 2 s
//   each), each only while the one before found nothing on a first page.
// - A new search that finds nothing goes through the no-match chain of grep_fallbacks.h.
// - Cursor signature: the index identity, the tool word "grep", the grep mode and the arguments without
//   "maxResults", "cursor" and "definitions_only".
//
// Locks: the cursor store around resume and around rendering, the picker slot's read lock from the search
// to the answer. The cancellation flag goes to every search as its abort flag.
// Thread-safety: one call at a time per cursor store (the session's search lock).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quarn/mcp/server/interfaces.h"
#include "quarn/mcp/server/params.h"
#include "quarn/mcp/tools/cursor_store.h"
#include "quarn/mcp/tools/index_handle.h"

namespace quarn_mcp::tools::grep {

inline constexpr std::uint64_t kDefaultPageSize = 100;
inline constexpr std::uint64_t kDefaultDefinitionsPageSize = 30;

// The pattern decision: the text to search and whether it is an expression.
struct Pattern {
  std::string text;
  bool regex = false;
};
Pattern decide_pattern(const GrepParams& params);
// Every character escaped for the expression engine; a backslash becomes "[\\]".
std::string escape_literal(std::string_view text);

struct Window {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool automatic = false;  // no usable "context", no before/after argument, not "usage"
};
Window window(const GrepParams& params);
// The per-file cap for a page limit.
std::size_t max_matches_per_file(const GrepParams& params, std::size_t page_limit);

// The milliseconds since a start, for the shared suggestion budget (monotonic; tests inject their own).
using Clock = std::function<std::chrono::steady_clock::time_point()>;

ToolAnswer run_grep(const IndexHandle& index, CursorStore& cursors, const GrepParams& params,
                    std::shared_ptr<const std::atomic<bool>> cancelled = nullptr, Clock clock = {});

}  // namespace quarn_mcp::tools::grep
