// The text of a grep or multi_grep answer: line cutting, the context-window layout and the four output
// modes of one page of content-search results.
//
// `truncate_line` drops trailing Unicode white space and cuts a line to `limit` bytes at character
// boundaries: without match ranges the first `limit` bytes (the last character kept whole) and "…"; with
// ranges a window around the first range, a third of the room left beside the match before it and two
// thirds after, with "…" on each side that lost text.
//
// `render_with_context_budget` lays the matches out per file in line order with their context lines
// (shared lines once, "--" between groups that do not touch), while an estimate (cut lengths + 8 per line)
// stays within the budget: without `count_match_lines` the match lines are free and context stops at the
// first match whose new lines would pass it ("Context shown for {}/{} matches to fit the output."); with
// it the whole page must fit or nothing is returned.
//
// `render_grep_results` picks the layout: a count list ("path: count"), a file list (headers with " [def]"
// and size hints, a match line and a few context lines per file), the context-window layout, or the plain
// content layout (headers, " N: text" match lines, definition bodies "  N| text" within a 5000/3500/2500
// byte budget by the number of files, the "n/total matches shown" and "Definition bodies omitted" notes).
// When a next position is given it is stored in the cursor store and the answer ends with an empty line
// and "cursor: {id}"; a position the store cannot take (no random bytes) leaves the cursor line out.
//
// Thread-safety: pure apart from the cursor store, which the caller holds locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarn/core/grep/types.h"
#include "quarn/mcp/tools/cursor_store.h"

namespace quarn_mcp::tools::output {

enum class OutputMode : std::uint8_t { Content, FilesWithMatches, Count, Usage };

// The display path of a result file (relative to the session's directory).
using DisplayPath = std::function<std::string(const quarn_search::FileItem&)>;
// `scope::result_in_scope` over a picker and the session's scope prefix (both borrowed).
DisplayPath display_in_scope(const quarn_search::FilePicker& picker, std::string_view scope_prefix);

struct GrepRenderRequest {
  std::span<const quarn_search::GrepMatch> matches;
  std::span<const quarn_search::FileItem* const> files;
  std::uint64_t total_matches = 0;
  std::uint64_t limit = 0;
  DisplayPath display_path;
  std::optional<CursorPosition> next_position;
  OutputMode output_mode = OutputMode::Content;
  bool has_context = false;
  bool auto_context = false;
};

inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

std::string truncate_line(std::string_view text, std::span<const quarn_search::MatchRange> ranges, std::size_t limit);

// Only ever nothing with `count_match_lines` set.
std::optional<std::string> render_with_context_budget(std::span<const quarn_search::FileItem* const> files,
                                                      const DisplayPath& display_path,
                                                      const std::optional<CursorPosition>& next_position,
                                                      std::span<const quarn_search::GrepMatch> matches,
                                                      CursorStore& cursors, std::size_t budget,
                                                      bool count_match_lines);

std::string render_grep_results(const GrepRenderRequest& request, CursorStore& cursors);

}  // namespace quarn_mcp::tools::output
