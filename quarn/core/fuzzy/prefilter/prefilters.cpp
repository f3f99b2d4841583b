/*
 * Binds the prefilter templates to the Native vector backend, giving callers plain functions to
 * link against. Each one passes its arguments straight through, and the with-positions kernels
 * instantiate the same templates directly, so a change there reaches both paths.
 */
#include "quarn/core/fuzzy/prefilter/prefilters.h"

#include "common/simd/backends.h"
#include "quarn/core/fuzzy/prefilter/prefilters_impl.h"

namespace quarn_search::neo_plinket {

using common::simd::Native;

// Needle "ab" in "xaxbxb" gives first 1 and end 6, since the end comes from the last b, not the
// one that completed the match.
std::optional<CandidateWindow> prefilter_ascii(const FuzzyPayload& f, const std::uint8_t* hay, std::size_t len) {
  return prefilter_ascii_with<Native>(f, hay, len);
}

std::optional<CandidateWindow> prefilter_ascii_typos_one(const FuzzyPayload& f, const std::uint8_t* hay,
                                                         std::size_t len) {
  return prefilter_ascii_typos_fixed_with<Native, 1>(f, hay, len);
}

// With three needle bytes one hit is enough: "abc" in "xxc" passes with the window 2 to 3.
std::optional<CandidateWindow> prefilter_ascii_typos_two(const FuzzyPayload& f, const std::uint8_t* hay,
                                                         std::size_t len) {
  return prefilter_ascii_typos_fixed_with<Native, 2>(f, hay, len);
}

// The payload is not const because typo_scratch is reset before the LCS decides, even when the
// level scan never runs.
std::optional<CandidateWindow> prefilter_ascii_typos(FuzzyPayload& f, const std::uint8_t* hay, std::size_t len) {
  return prefilter_ascii_typos_with<Native>(f, hay, len);
}

std::optional<CandidateWindow> prefilter_unicode(const FuzzyPayload& f, const std::uint8_t* hay, std::size_t len) {
  return prefilter_unicode_with<Native>(f, hay, len);
}

std::optional<CandidateWindow> prefilter_unicode_typos_one(const FuzzyPayload& f, const std::uint8_t* hay,
                                                           std::size_t len) {
  return prefilter_unicode_typos_fixed_with<Native, 1>(f, hay, len);
}

std::optional<CandidateWindow> prefilter_unicode_typos_two(const FuzzyPayload& f, const std::uint8_t* hay,
                                                           std::size_t len) {
  return prefilter_unicode_typos_fixed_with<Native, 2>(f, hay, len);
}

std::optional<CandidateWindow> prefilter_unicode_typos(FuzzyPayload& f, const std::uint8_t* hay, std::size_t len) {
  return prefilter_unicode_typos_with<Native>(f, hay, len);
}

}  // namespace quarn_search::neo_plinket
