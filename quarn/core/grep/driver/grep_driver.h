// The content grep driver: one page of a content search over an index's files.
//
// `grep_search_parsed` turns a parsed query into a pattern (its grep text, or for a query of constraints
// only its trimmed raw text, without a leading backslash that kept constraint tokens as text), decides
// case, prepares the mode's matcher (a regex that does not compile is searched as plain text and its
// error reported in `regex_fallback_error`), asks the content index for candidates (literal bigrams, the
// regex plan; for fuzzy at least m - k of up to 7 sampled bigrams and the pairs a kept line needs), ranks
// them (`RankedFiles::make`: a path-restricted search is never widened) and runs the workers (workers.h)
// until the page is full, the budget or the abort flag stops it, or the candidates run out (paging.h):
// the line modes read ahead, one candidate at a time in order on every pool thread, fuzzy grep in growing
// batches.
// `multi_grep_search` does the same for several literals at once: empty patterns are dropped first, the
// candidates are the union of the literals', and the reading and page are those of plain text.
//
// Budgets and the abort flag are checked between files only: one large file is always searched to its
// end. Per-file problems never fail a call.
//
// Thread safety: the caller holds the index's read access and the overlay's read lock for the whole
// call; the result borrows the index's file entries. Calls may run concurrently.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "quarn/core/bigram/bigram_query.h"
#include "quarn/core/grep/driver/workers.h"
#include "quarn/core/grep/types.h"
#include "quarn/core/index/constraints.h"
#include "quarn/core/index/scope.h"
#include "quarn/core/pool/thread_pool.h"
#include "quarn/query-parser/query.h"

namespace quarn_search::grep::driver {

// What one call reads of its index (all borrowed for the call).
struct SearchInputs {
  std::span<const FileItem> files;  // the index's file list
  std::size_t total_files = 0;      // live files in the scope
  const ResolvedScope* scope = nullptr;
  PathStores stores;
  std::string_view base_path;
  ContentCacheBudget* cache_budget = nullptr;
  const bigram::BigramFilter* filter = nullptr;
  const bigram::BigramOverlay* overlay = nullptr;  // read-locked by the caller
  const std::atomic<bool>* abort = nullptr;        // the options' flag or the index's stop flag
  ThreadPool* pool = nullptr;                      // the search pool when null
  NowNs now_ns = &steady_now_ns;
};

GrepResult grep_search_parsed(const SearchInputs& in, const quarn_query_parser::QuarnQuery& query,
                              const GrepSearchOptions& options);

GrepResult multi_grep_search(const SearchInputs& in, std::span<const std::string> patterns,
                             std::span<const Constraint> constraints, const GrepSearchOptions& options);

// The pattern `grep_search_parsed` searches for (before the backslash-n conversion).
std::string grep_pattern(const quarn_query_parser::QuarnQuery& query);

}  // namespace quarn_search::grep::driver
