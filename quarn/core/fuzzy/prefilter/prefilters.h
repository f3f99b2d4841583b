// Prefilters of the fuzzy matcher: the cheap test every fuzzy kind with a typo budget runs on a haystack
// before anything is scored. Each decides whether the needle can occur in the haystack under the budget and,
// if so, returns the CandidateWindow the score matrix or the greedy matcher is narrowed to (see
// candidate_window.h; scored_window() turns it into the span to score). Every entry form (score only, score
// list, with positions, indexed list) calls the same function for its class and budget:
//
//   byte rules (ASCII kinds)                       character rules (Unicode kinds)
//   budget 0        prefilter_ascii                budget 0        prefilter_unicode
//   budget 1        prefilter_ascii_typos_one      budget 1        prefilter_unicode_typos_one
//   budget 2        prefilter_ascii_typos_two      budget 2        prefilter_unicode_typos_two
//   budget 3 and up prefilter_ascii_typos          budget 3 and up prefilter_unicode_typos
//
// Acceptance. Byte rules, every budget k, and character rules with budget 0 or k >= 3: at least n - k of
// the needle's n units (bytes, or characters in one of their two case forms) occur in the haystack in needle
// order. The character forms for budgets 1 and 2 follow a fixed order of work that passes a subset of those
// haystacks; whenever they pass, the exact rule passes too, with the same window.
//
// Window. `first`: the lowest position holding one of the needle's first k + 1 units. `end`: one past the
// last byte of the last occurrence of one of its last k + 1 units. For character rules with budget 0 the
// backward part of the end search also counts a sequence whose leading bytes come from one case form and
// whose last byte from the other.
//
// Budgets 1 and more with n <= k run no test: the whole haystack is the window, the empty one included.
// Otherwise an empty haystack is no match. The caller applies its minimum-length gate first.
//
// The general forms decide through a per-thread table of the needle's units
// (typo_lcs.h), rebuilt when a call brings a needle whose units differ from the table's.
//
// The kind must be a fuzzy kind built by the matcher's constructor. Nothing is allocated per haystack; the
// general forms (budget 3 and up) rewrite the kind's typo scratch, sized to k + 1 zeroed levels on every
// call (its storage grows at most once per larger budget), so a kind serves one call at a time. The others
// write nothing. Bytes past the haystack's end are never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quarn/core/fuzzy/kinds.h"
#include "quarn/core/fuzzy/prefilter/candidate_window.h"

namespace quarn_search::neo_plinket {

std::optional<CandidateWindow> prefilter_ascii(const FuzzyPayload& f, const std::uint8_t* hay, std::size_t len);
std::optional<CandidateWindow> prefilter_ascii_typos_one(const FuzzyPayload& f, const std::uint8_t* hay,
                                                         std::size_t len);
std::optional<CandidateWindow> prefilter_ascii_typos_two(const FuzzyPayload& f, const std::uint8_t* hay,
                                                         std::size_t len);
// Budget from the kind's resolved configuration (any value; meant for 3 and up).
std::optional<CandidateWindow> prefilter_ascii_typos(FuzzyPayload& f, const std::uint8_t* hay, std::size_t len);

std::optional<CandidateWindow> prefilter_unicode(const FuzzyPayload& f, const std::uint8_t* hay, std::size_t len);
std::optional<CandidateWindow> prefilter_unicode_typos_one(const FuzzyPayload& f, const std::uint8_t* hay,
                                                           std::size_t len);
std::optional<CandidateWindow> prefilter_unicode_typos_two(const FuzzyPayload& f, const std::uint8_t* hay,
                                                           std::size_t len);
// Budget from the kind's resolved configuration (any value; meant for 3 and up).
std::optional<CandidateWindow> prefilter_unicode_typos(FuzzyPayload& f, const std::uint8_t* hay, std::size_t len);

}  // namespace quarn_search::neo_plinket
