/*
 * Combines several needles on one haystack, and walks a list lazily with that test. Plain needles
 * add their scores and positions to one accumulator, negated ones can only reject, and the
 * positions are sorted once, after the last needle.
 */
#include "quarn/core/fuzzy/entry/multi.h"

#include <algorithm>
#include <functional>

#include "quarn/core/fuzzy/fuzzy.h"
#include "quarn/core/fuzzy/indices_pipeline.h"

namespace quarn_search::neo_plinket {

void sort_unique_positions(std::vector<std::uint32_t>& p) {
  if (p.size() < 2) return;
  if (p.size() <= 20) {
    for (std::size_t i = 1; i < p.size(); ++i) {
      std::uint32_t x = p[i];
      std::size_t j = i;
      for (; j > 0 && p[j - 1] < x; --j) p[j] = p[j - 1];
      p[j] = x;
    }
  } else {
    std::sort(p.begin(), p.end(), std::greater<>());
  }
  // std::unique drops only adjacent repeats, hence the sort first: 3, 7, 3 becomes 7, 3, 3 and
  // then 7, 3.
  p.erase(std::unique(p.begin(), p.end()), p.end());
}

std::optional<MatchIndices> match_one_indices_multi(std::vector<SingleKind>& kinds, const std::uint8_t* hay,
                                                    std::size_t len, std::uint32_t index) {
  // With only negated needles nothing is added here, and the record is still returned as a match
  // when none of them hits.
  MatchIndices acc;
  acc.index = index;
  for (SingleKind& k : kinds) {
    if (k.negated) {
      if (match_one(k, hay, len, index)) return std::nullopt;
      continue;
    }
    std::optional<MatchIndices> m = match_one_indices(k, hay, len, index);
    if (!m) return std::nullopt;
    acc.score = add_saturating(acc.score, m->score);
    acc.exact = acc.exact || m->exact;
    acc.indices.insert(acc.indices.end(), m->indices.begin(), m->indices.end());
  }
  sort_unique_positions(acc.indices);
  return acc;
}

std::optional<MatchIndices> MultiIndicesWalk::next() {
  while (counter_ < haystacks_.size()) {
    std::string_view h = haystacks_[counter_];
    const auto index = static_cast<std::uint32_t>(counter_);
    // Advances before the test, so the next call resumes after a returned haystack.
    ++counter_;
    if (auto m = match_one_indices_multi(kinds_, reinterpret_cast<const std::uint8_t*>(h.data()), h.size(), index))
      return m;
  }
  return std::nullopt;
}

}  // namespace quarn_search::neo_plinket
