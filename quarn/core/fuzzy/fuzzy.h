// The fuzzy matcher engine `neo_plinket`, the one header callers include: what a matcher is built from
// (config.h), the matcher itself (matcher.h), the results it returns (results.h), and the entry forms that
// score haystacks (below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarn/core/fuzzy/config.h"
#include "quarn/core/fuzzy/matcher.h"
#include "quarn/core/fuzzy/results.h"

namespace quarn_search::neo_plinket {

// --- Entry forms of a single-needle kind. Each picks its specialisation once per call (lane width x text
// class x typo budget, or the literal path). The kind's scratch is overwritten: one kind serves one call at
// a time (parallel callers score copies).

// Score only: no match, or the Match of the haystack carrying `index` unchanged.
std::optional<Match> match_one(SingleKind& kind, const std::uint8_t* haystack, std::size_t len, std::uint32_t index);
inline std::optional<Match> match_one(SingleKind& kind, std::string_view haystack, std::uint32_t index) {
  return match_one(kind, reinterpret_cast<const std::uint8_t*>(haystack.data()), haystack.size(), index);
}

// Score only over a list, the loop running inside the chosen specialisation: appends one Match per matching
// haystack, in list order, each with its position in the list; entries already in `out` stay. A list of 2^32
// haystacks or more stops the process (callers refuse such lists first).
void match_list_single(SingleKind& kind, std::span<const std::string_view> haystacks, std::vector<Match>& out);

// With positions, one haystack: no match, or the MatchIndices with positions highest first, the index passed
// in, the score with any exact-match bonus, and the exact flag. Positions are byte offsets: every byte of each
// matched character on the Unicode and literal paths.
std::optional<MatchIndices> match_one_indices(SingleKind& kind, const std::uint8_t* haystack, std::size_t len,
                                              std::uint32_t index);
inline std::optional<MatchIndices> match_one_indices(SingleKind& kind, std::string_view haystack,
                                                     std::uint32_t index) {
  return match_one_indices(kind, reinterpret_cast<const std::uint8_t*>(haystack.data()), haystack.size(), index);
}

// --- List drivers: any matcher over a whole list of haystacks, numbering them by their position in the list.
// A list of more than 4294967295 haystacks is refused: the process stops with a message. Both write the
// kind's scratch: a matcher serves one thread at a time.
//
// match_list: score only; appends one Match per matching haystack in list order. A multi-needle kind narrows
// the candidates needle by needle, starting from the first plain needle; later needles only see the
// survivors. Scores add (saturating), end columns take the larger, exact flags OR.
void match_list(MatcherKind& kind, std::span<const std::string_view> haystacks, std::vector<Match>& out);
// match_list_indices: with positions; one MatchIndices per matching haystack, ordered as the matcher's
// configuration asks (result_order).
std::vector<MatchIndices> match_list_indices(Matcher& matcher, std::span<const std::string_view> haystacks);

}  // namespace quarn_search::neo_plinket
