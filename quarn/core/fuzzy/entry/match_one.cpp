/*
 * Scores haystacks without positions against one needle, singly or as a list. Both entry points
 * try the fuzzy payload first, where dispatch_fuzzy turns the kind's runtime settings into
 * template arguments for the lambda, and otherwise take the literal path. The list form puts its
 * loop inside the lambda, so that choice is made once and not per haystack.
 */
#include "quarn/core/fuzzy/fuzzy.h"

#include "quarn/core/fuzzy/entry/fuzzy_pipeline.h"
#include "quarn/core/fuzzy/internal_error.h"
#include "quarn/core/fuzzy/literal.h"

namespace quarn_search::neo_plinket {

namespace {

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

template <bool Unicode>
void literal_list(const LiteralPayload& lit, std::span<const std::string_view> haystacks, std::vector<Match>& out) {
  std::uint32_t i = 0;
  for (std::string_view h : haystacks) {
    if (auto run = literal_best_run<common::simd::Native, Unicode>(lit, bytes_of(h), h.size()))
      out.push_back(literal_match_record(lit, *run, i));
    // Counts misses as well, so the index stays the list position.
    ++i;
  }
}

}  // namespace

std::optional<Match> match_one(SingleKind& kind, const std::uint8_t* hay, std::size_t len, std::uint32_t index) {
  if (FuzzyPayload* f = kind.fuzzy()) {
    return dispatch_fuzzy(kind, *f, [&]<typename Lane, bool Unicode, typename Budget>(FuzzyPayload& p) {
      return fuzzy_match_one<Lane, Unicode, Budget>(p, hay, len, index);
    });
  }
  // A kind without a fuzzy payload must hold a literal one; this dereference relies on it.
  const LiteralPayload& lit = *kind.literal();
  std::optional<LiteralRun> run = literal_score(lit, kind.unicode, hay, len);
  if (!run) return std::nullopt;
  return literal_match_record(lit, *run, index);
}

void match_list_single(SingleKind& kind, std::span<const std::string_view> haystacks, std::vector<Match>& out) {
  if (haystacks.empty()) return;
  // Callers refuse longer lists first; this keeps the 32-bit counter from wrapping silently if one does not.
  check_haystack_count(haystacks.size());
  if (FuzzyPayload* f = kind.fuzzy()) {
    dispatch_fuzzy(kind, *f, [&]<typename Lane, bool Unicode, typename Budget>(FuzzyPayload& p) {
      std::uint32_t i = 0;
      for (std::string_view h : haystacks) {
        // Hits are appended in ascending index order, which the negated-needle merge in
        // narrow_multi depends on.
        if (auto m = fuzzy_match_one<Lane, Unicode, Budget>(p, bytes_of(h), h.size(), i)) out.push_back(*m);
        ++i;
      }
    });
    return;
  }
  const LiteralPayload& lit = *kind.literal();
  kind.unicode ? literal_list<true>(lit, haystacks, out) : literal_list<false>(lit, haystacks, out);
}

}  // namespace quarn_search::neo_plinket
