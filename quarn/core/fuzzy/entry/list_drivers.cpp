/*
 * Runs a matcher over a whole list, score-only or with byte positions, branching on whether the
 * kind holds one needle, several, or neither. The score-only path appends to the caller's vector
 * in list order; several needles go through narrow_multi, which rescans just the survivors of the
 * previous needle. The positions path fills a new vector, testing several needles haystack by
 * haystack, and orders it only at the end. Both check the list's length first, since indices are
 * 32 bits.
 */
#include "quarn/core/fuzzy/entry/list_drivers.h"

#include <algorithm>
#include <string>

#include "quarn/core/fuzzy/entry/fuzzy_pipeline.h"
#include "quarn/core/fuzzy/fuzzy.h"
#include "quarn/core/fuzzy/entry/multi.h"
#include "quarn/core/fuzzy/literal.h"

namespace quarn_search::neo_plinket {

namespace {

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// One specialised kernel: the loop over the list runs inside it, with no per-haystack dispatch.
template <typename Lane, bool Unicode, typename Budget>
std::vector<MatchIndices> smith_waterman_kernel(FuzzyPayload& f, std::span<const std::string_view> haystacks) {
  std::vector<MatchIndices> out;
  std::uint32_t i = 0;
  for (std::string_view h : haystacks) {
    if (auto m = fuzzy_match_one_indices<Lane, Unicode, Budget>(f, bytes_of(h), h.size(), i))
      out.push_back(std::move(*m));
    // Rejected haystacks advance the number too, so a record keeps its position in the list.
    ++i;
  }
  return out;
}

void narrow_multi(MultiKind& multi, std::span<const std::string_view> haystacks, std::vector<Match>& out) {
  std::vector<SingleKind>& kinds = multi.kinds;
  // The first plain needle seeds the candidates, because a negated one can only remove. When all
  // needles are negated, every haystack starts as a candidate with score 0.
  auto seed = std::find_if(kinds.begin(), kinds.end(), [](const SingleKind& k) { return !k.negated; });
  std::vector<Match> candidates;
  if (seed != kinds.end()) {
    match_list_single(*seed, haystacks, candidates);
  } else {
    candidates.reserve(haystacks.size());
    for (std::size_t i = 0; i < haystacks.size(); ++i) candidates.push_back({static_cast<std::uint32_t>(i), 0, 0, false});
  }
  std::vector<std::string_view> gathered;
  std::vector<Match> found;
  std::vector<Match> next;
  for (auto k = kinds.begin(); k != kinds.end() && !candidates.empty(); ++k) {
    if (k == seed) continue;
    gathered.clear();
    // Gathering renumbers the list: match_list_single now reports positions in `candidates`, not
    // in `haystacks`. Candidates with indices 2, 5, 9 become 0, 1, 2, so a hit numbered 1 means
    // haystack 5.
    for (const Match& c : candidates) gathered.push_back(haystacks[c.index]);
    found.clear();
    match_list_single(*k, gathered, found);
    next.clear();
    if (k->negated) {
      // `found` is ascending, as match_list_single keeps list order, so one cursor is enough to
      // drop the hits. With four candidates and hits 1 and 3, candidates 0 and 2 survive.
      std::size_t f = 0;
      for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (f < found.size() && found[f].index == c) {
          ++f;
          continue;
        }
        next.push_back(candidates[c]);
      }
    } else {
      for (const Match& m : found) {
        // Starting from the candidate keeps its index in the full list, which m.index is not.
        Match c = candidates[m.index];
        c.score = add_saturating(c.score, m.score);
        c.end_column = std::max(c.end_column, m.end_column);
        c.exact = c.exact || m.exact;
        next.push_back(c);
      }
    }
    candidates.swap(next);
  }
  out.insert(out.end(), candidates.begin(), candidates.end());
}

}  // namespace

void match_list(MatcherKind& kind, std::span<const std::string_view> haystacks, std::vector<Match>& out) {
  check_haystack_count(haystacks.size());
  if (SingleKind* s = kind.single()) {
    match_list_single(*s, haystacks, out);
  } else if (MultiKind* m = kind.multi()) {
    narrow_multi(*m, haystacks, out);
  } else {
    out.reserve(out.size() + haystacks.size());
    for (std::size_t i = 0; i < haystacks.size(); ++i) out.push_back({static_cast<std::uint32_t>(i), 0, 0, false});
  }
}

std::vector<MatchIndices> match_list_indices_single(SingleKind& kind, std::span<const std::string_view> haystacks) {
  if (FuzzyPayload* f = kind.fuzzy()) {
    return dispatch_fuzzy(kind, *f, [&]<typename Lane, bool Unicode, typename Budget>(FuzzyPayload& p) {
      return smith_waterman_kernel<Lane, Unicode, Budget>(p, haystacks);
    });
  }
  const LiteralPayload& lit = *kind.literal();
  return kind.unicode ? literal_match_kernel<true>(lit, haystacks) : literal_match_kernel<false>(lit, haystacks);
}

void apply_result_order(std::vector<MatchIndices>& results, std::uint8_t order) {
  // Reversing before the stable sort decides how ties fall. Scores 5, 9, 5 at indices 0, 1, 2 come
  // out as 1, 0, 2 for order 0 and as 1, 2, 0 for order 1; order 3 only reverses, and other values
  // leave list order.
  if (order == 1 || order == 3) std::reverse(results.begin(), results.end());
  if ((order == 0 || order == 1) && results.size() >= 2)
    std::stable_sort(results.begin(), results.end(),
                     [](const MatchIndices& a, const MatchIndices& b) { return a.score > b.score; });
}

std::vector<MatchIndices> match_list_indices(Matcher& matcher, std::span<const std::string_view> haystacks) {
  check_haystack_count(haystacks.size());
  std::vector<MatchIndices> out;
  if (SingleKind* s = matcher.kind.single()) {
    out = match_list_indices_single(*s, haystacks);
  } else if (MultiKind* m = matcher.kind.multi()) {
    MultiIndicesWalk walk(m->kinds, haystacks);
    while (std::optional<MatchIndices> r = walk.next()) out.push_back(std::move(*r));
  } else {
    out.resize(haystacks.size());
    for (std::size_t i = 0; i < haystacks.size(); ++i) out[i].index = static_cast<std::uint32_t>(i);
  }
  apply_result_order(out, matcher.config.result_order);
  return out;
}

}  // namespace quarn_search::neo_plinket
