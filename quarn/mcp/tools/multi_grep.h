// The body of the multi_grep tool: lines holding any of several literal patterns, narrowed by constraints
// in the query language, one page per call with a cursor for the next.
//
// Page size from "maxResults" (default 20, at most 200); "output_mode" and "context" as grep_paging.h says;
// one match per file for "files_with_matches". The cursor signature is the index identity, the tool word
// "multi" and the parameters without "maxResults", "cursor" and "definitions_only", so a grep cursor (tool
// word "grep") is refused. A definitions search ("definitions_only") that finds nothing on its first page
// is repeated for all matches and says so ("No matching definitions found. Showing other matches:" /
// "No matching definitions or other matches found."); later pages of that cursor carry no such line.
//
// Locks: the cursor store around resume and around rendering, the picker slot's read lock from the search
// to the answer. The cancellation flag goes to the search as its abort flag.
// Thread-safety: one call at a time per cursor store (the session's search lock).
#pragma once

#include <atomic>
#include <memory>

#include "quarn/mcp/server/interfaces.h"
#include "quarn/mcp/server/params.h"
#include "quarn/mcp/tools/cursor_store.h"
#include "quarn/mcp/tools/index_handle.h"

namespace quarn_mcp::tools::multi_grep {

inline constexpr std::uint64_t kDefaultPageSize = 20;

ToolAnswer run_multi_grep(const IndexHandle& index, CursorStore& cursors, const MultiGrepParams& params,
                          std::shared_ptr<const std::atomic<bool>> cancelled = nullptr);

}  // namespace quarn_mcp::tools::multi_grep
