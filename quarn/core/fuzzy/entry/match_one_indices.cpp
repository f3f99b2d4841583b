/*
 * Matches one haystack with positions, through the fuzzy pipeline specialised for the kind or,
 * when there is no fuzzy payload, through the literal matcher.
 */
#include "quarn/core/fuzzy/fuzzy.h"

#include "quarn/core/fuzzy/entry/fuzzy_pipeline.h"
#include "quarn/core/fuzzy/literal.h"

namespace quarn_search::neo_plinket {

std::optional<MatchIndices> match_one_indices(SingleKind& kind, const std::uint8_t* hay, std::size_t len,
                                              std::uint32_t index) {
  if (FuzzyPayload* f = kind.fuzzy()) {
    return dispatch_fuzzy(kind, *f, [&]<typename Lane, bool Unicode, typename Budget>(FuzzyPayload& p) {
      return fuzzy_match_one_indices<Lane, Unicode, Budget>(p, hay, len, index);
    });
  }
  // Relies on the kind holding a literal payload whenever fuzzy() gives null.
  return literal_match_indices(*kind.literal(), kind.unicode, hay, len, index);
}

}  // namespace quarn_search::neo_plinket
