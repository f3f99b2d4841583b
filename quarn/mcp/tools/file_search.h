// The body of the find_files tool: files of the session scope found by a fuzzy path fragment, a glob or a
// regular expression, narrowed by the path and scope arguments, paged through the session's cursors and
// answered as one plain-text content.
//
// Two roads: the filter road tests every file of the scope in parallel blocks against the query, `filters`
// and the scope patterns and keeps the best offset + page-size files by `FindCandidate` order (glob and
// regex mode, any call with filters, fuzzy mode when the query has no constraint tokens); the fuzzy road
// hands the parsed query to the picker's fuzzy search (fuzzy mode with constraint tokens and no filters, or
// when the filter road found nothing in fuzzy mode). Fuzzy mode with one ASCII word, no constraint token, no
// filters and no scope test but the default hidden exclusion makes both in one pass: the filter road's test
// runs on each path the fuzzy search fetches, and its hits, when there are any, answer.
//
// Entry points: `run_find_files(index, cursors, params)`, and `run_find_files_call(env, params)` for a
// session's `ToolBodies`. It takes the picker slot's read lock for the whole
// call (the index writer waits until the answer text is built) and the cursor store's mutex only around
// `resume` and `insert`. It never reads a cancellation flag. Regular expressions are RE2 (linear time) with
// a memory cap, since patterns come from the client.
// Thread-safety: one call at a time per cursor store (the session's search lock); calls of different
// sessions may run at once on one picker.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quarn/mcp/server/interfaces.h"
#include "quarn/mcp/server/params.h"
#include "quarn/mcp/tools/cursor_store.h"
#include "quarn/mcp/tools/index_handle.h"
#include "quarn/mcp/tools/scope.h"

namespace re2 {
class RE2;
}

namespace quarn_search {
class ThreadPool;
struct FileItem;
}

namespace quarn_mcp::tools::file_search {

inline constexpr std::size_t kDefaultPageSize = 20;
inline constexpr std::size_t kMaxPageSize = 10'000;

// `maxResults` as a page size: absent, zero, negative, NaN or infinite give 20; otherwise rounded (halves
// away from zero), at least 1, at most 10,000.
std::size_t page_size(const std::optional<double>& max_results);

struct FindCandidate {
  std::uint8_t match_kind = 0;
  std::uint8_t case_miss = 0;
  std::uint8_t parent_miss = 0;
  std::uint64_t depth = 0;
  std::int32_t frecency = 0;
  std::string path;  // scope-relative
};

// Best first: match kind, case miss, parent miss, depth ascending; frecency descending; path bytes.
bool better(const FindCandidate& a, const FindCandidate& b);

// The ordering keys of a scope-relative path for `query` (fuzzy mode).
FindCandidate make_candidate(std::string_view query, std::string path, std::int32_t frecency);

// A heap that keeps at most `bound` candidates, the best ones (its front is the worst kept).
void push_candidate(std::vector<FindCandidate>& heap, FindCandidate candidate, std::size_t bound);

// The labels after a fuzzy-road row: " - {frecency} git:{git}", " - {frecency}", " git:{git}" or nothing.
// Frecency (access + modification): 100+ "hot", 50..99 "warm", 10..49 "frequent". Git: the first set bit of
// 0x80 untracked, 0x100 modified, 0x200 deleted, 0x800 renamed, 0x1 staged_new, 0x2 staged_modified,
// 0x4 staged_deleted, 0x4000 ignored.
std::string row_labels(const quarn_search::FileItem& file);

std::expected<std::vector<std::unique_ptr<re2::RE2>>, RpcError> compile_path_filters(
    std::span<const std::string> filters);
std::expected<std::vector<scope::ScopeMatcher>, RpcError> compile_scope_matchers(std::span<const ScopePattern> patterns);

// The blocking body. `pool` runs the parallel scans (null: the process's search pool). `cancelled`, when
// set, ends the fuzzy road's matching early (the client no longer waits for the answer).
ToolAnswer run_find_files(const IndexHandle& index, CursorStore& cursors, const FindFilesParams& params,
                          quarn_search::ThreadPool* pool = nullptr, const std::atomic<bool>* cancelled = nullptr);

// The body as a session calls it: the index handle is taken once from `env.index`; without an index source
// or a cursor store, -32603 "File picker not initialized".
ToolAnswer run_find_files_call(const ToolCallEnv& env, const FindFilesParams& params);

}  // namespace quarn_mcp::tools::file_search
