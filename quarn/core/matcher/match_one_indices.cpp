/*
 * Selects the matcher that reports match positions for one haystack. match_one_indices picks the
 * lane type from the matrix width, then fuzzy_indices picks the Unicode or ASCII variant. Only
 * fuzzy kinds without a typo limit reach a matcher; the other cases end in internal_error with the
 * name of the kernel.
 */
#include "quarn/core/matcher/match_one_indices.h"

#include <string>

#include "quarn/core/matcher/indices_pipeline.h"
#include "quarn/core/matcher/internal_error.h"

namespace quarn_search::neo_plinket {

namespace {

using common::simd::Sse;

[[noreturn]] void kernel_not_built(std::string_view name) {
  internal_error(std::string(name) + " is not available in this build");
}

template <typename Lane>
std::optional<MatchIndices> fuzzy_indices(SingleKind& kind, FuzzyPayload& f, const std::uint8_t* hay,
                                          std::size_t len, std::uint32_t index) {
  // A separate flag is needed because max_typos == 0 is itself a limit, not the absence of one.
  if (kind.has_max_typos == 0) {
    return kind.unicode ? match_indices_without_limit<Sse, Lane, true>(f, hay, len, index)
                        : match_indices_without_limit<Sse, Lane, false>(f, hay, len, index);
  }
  if (kind.unicode) {
    // The cases need no break or return because kernel_not_built never returns.
    switch (kind.max_typos) {
      case 0: kernel_not_built("prefilter_unicode");
      case 1: kernel_not_built("match_indices_unicode_one_typo");
      case 2: kernel_not_built("match_indices_unicode_two_typos");
      default: kernel_not_built("prefilter_unicode_typos");
    }
  }
  if (kind.max_typos == 0) kernel_not_built("prefilter_ascii");
  kernel_not_built("prefilter_ascii_typos");
}

}  // namespace

std::optional<MatchIndices> match_one_indices(SingleKind& kind, const std::uint8_t* hay, std::size_t len,
                                              std::uint32_t index) {
  if (FuzzyPayload* f = kind.fuzzy()) {
    // Any width other than U8 is handled with 16-bit lanes.
    return f->matrix.width == LaneWidth::U8 ? fuzzy_indices<std::uint8_t>(kind, *f, hay, len, index)
                                            : fuzzy_indices<std::uint16_t>(kind, *f, hay, len, index);
  }
  kernel_not_built("literal_match_indices");
}

}  // namespace quarn_search::neo_plinket
