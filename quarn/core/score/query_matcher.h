// The matcher set-up shared by file search, directory search and the highlight pass: which query parts are
// usable, the configuration every part is matched with, and the short-cut for parts too long to match any
// indexed path.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quarn/core/fuzzy/fuzzy.h"
#include "quarn/query-parser/query.h"

namespace quarn_search::score {

namespace fuzzy = ::quarn_search::neo_plinket;

// Parts of fewer bytes are dropped from matching.
inline constexpr std::size_t kMinPartBytes = 2;

// At most this many parts take part in matching: every part is one more matcher and one more pass over
// the files the earlier parts left, so a query of thousands of words would cost thousands of passes over
// the index. Queries people and agents write stay far below it; later words are ignored.
inline constexpr std::size_t kMaxMatchedParts = 16;

// The first kMaxMatchedParts fuzzy texts of at least two bytes, in query order.
std::vector<std::string_view> usable_parts(const quarn_query_parser::FuzzyQuery& fuzzy_query);

// Whether a file search matches text: one text of at least two bytes, or a list of parts (the parts may
// still all be too short). Otherwise the files are ranked without text.
bool has_usable_text(const quarn_query_parser::FuzzyQuery& fuzzy_query);

// Whether the text holds an ASCII capital or a character with the Unicode Uppercase property.
bool has_upper_case(std::string_view text);

// The configuration of the first part: typo budget as limit, weights 12 6 5 1 12 8 4 8 4 (capitalization
// and matching case 0 when no text of `case_texts` has an upper-case character), smart case, automatic
// Unicode, fuzzy, haystack order.
fuzzy::MatcherConfig search_matcher_config(std::span<const std::string_view> case_texts, std::uint16_t typo_budget);

// The configuration of a later part: typo limit min(part bytes, the first part's limit).
fuzzy::MatcherConfig later_part_config(const fuzzy::MatcherConfig& first, std::string_view part);

// A matcher of one plain needle (no overrides, not negated).
fuzzy::Matcher part_matcher(std::string_view text, const fuzzy::MatcherConfig& config);

// False when no indexed path can match the part: it needs more bytes (characters minus the typo limit)
// than a path holds. Deciding this first keeps a huge query word from building huge matcher tables.
bool may_match_paths(std::string_view part, const fuzzy::MatcherConfig& config);

}  // namespace quarn_search::score
