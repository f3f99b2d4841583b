// What the grep body does when a new search finds nothing, and the texts of its later search phases.
//
// No-match chain of an ordinary search, first step that answers wins: the query's own constraints ignored
// (any page, parsed queries that carry constraints of their own); then, only on a first page: the query
// without its first word (kept with 1 to 10 matches, then paged as "Auto-broadened"); approximate
// definitions-or-matches of the identifier (fuzzy, 50 at most, three listed); a file whose path fits a
// query holding "/"; suggestions outside the requested scope (content within one shared 100 ms budget,
// then file names); "0 matches.". Suggestions render with a cursor store of their own: they never page.
//
// Runs on the body's thread under its read lock. Every text a query views is kept in `Search::texts`.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/core/grep/types.h"
#include "quarn/mcp/tools/grep.h"
#include "quarn/mcp/tools/grep_paging.h"
#include "quarn/mcp/tools/scope.h"
#include "quarn/query-parser/query.h"

namespace quarn_mcp::tools::grep::fallbacks {

// The text split at Unicode white space, empty pieces left out.
std::vector<std::string_view> split_white_space(std::string_view text);
// The words after the first, joined with single spaces.
std::string drop_first_word(std::string_view text);
// "-", "_" and ":" dropped, every other character lowered.
std::string normalize_identifier(std::string_view text);
// Keeps the fuzzy matches whose ranges cover the normalised text closely enough (see grep_fallbacks.cpp).
void retain_matches(std::vector<quarn_search::GrepMatch>& matches, std::size_t normalized_length,
                    std::size_t grep_text_length);
// The header line of a later definitions phase ("" for the others).
std::string_view phase_header(grep_paging::GrepPhase phase);

struct Search {
  const quarn_search::FilePicker& picker;
  const IndexHandle& index;
  const GrepParams& params;
  const std::vector<ScopePattern>& patterns;
  std::optional<std::string> path_pattern;
  bool parsed = false;  // "auto" without "paths" or "globs": the query language applies
  const quarn_query_parser::QuarnQuery* query = nullptr;
  quarn_search::GrepSearchOptions options;  // the main search's options
  bool regex = false;
  std::uint8_t case_override = 255;
  output::OutputMode output_mode = output::OutputMode::Content;
  Window window;
  std::uint64_t page = 0;
  std::shared_ptr<const std::atomic<bool>> cancelled;
  Clock clock;
  std::deque<std::string> texts;

  std::string_view keep(std::string text);
  // The text in the query language, with the path pattern as one more glob and no raw text.
  quarn_query_parser::QuarnQuery parse_grep_query(std::string_view text);
  // The scope patterns as globs (or negated globs); the hidden-path exclusion as two cheaper constraints
  // that exclude the same paths.
  void append_scope(quarn_query_parser::QuarnQuery& query);
  // How many constraints `append_scope` adds.
  std::size_t scope_constraint_count() const;
  // The normalised identifier of the main query with the main query's constraints.
  quarn_query_parser::QuarnQuery approximate_query();

  struct ChainResult {
    std::optional<std::string> text;  // the whole answer
    bool broadened = false;           // `r` now holds the broadened page to render
  };
  // `r` may be replaced by a result to render as an ordinary page (constraint-free retry or broadening).
  ChainResult no_match_chain(quarn_search::GrepResult& r, bool first_page);
  std::optional<std::string> suggest_outside_scope(bool definitions);

 private:
  std::string render_suggestions(const quarn_search::GrepResult& r, std::string_view header);
  std::optional<std::string> approximate_matches();
  std::optional<std::string> relevant_path();
};

}  // namespace quarn_mcp::tools::grep::fallbacks
