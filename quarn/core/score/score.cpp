/*
 * Derives the typo budget from the length of the query's leading text: 7 bytes give 1, raised to
 * 2; 17 give 4; 24 give 6, the upper bound.
 */
#include "quarn/core/score/score.h"

#include <algorithm>

#include "common/utf8/utf8.h"

namespace quarn_search::score {

std::uint16_t typo_budget_for(const quarn_query_parser::QuarnQuery& query) {
  std::size_t len;
  const auto& fq = query.fuzzy_query.value;
  if (const auto* t = std::get_if<quarn_query_parser::FuzzyQuery::Text>(&fq)) {
    len = t->text.size();
  } else if (const auto* p = std::get_if<quarn_query_parser::FuzzyQuery::Parts>(&fq); p && !p->parts.empty()) {
    len = p->parts.front().size();
  } else {
    len = common::utf8::trim_white_space(query.raw_query).size();
  }
  // Narrowing comes before the division, so 65540 bytes count as 4.
  const std::uint16_t l16 = static_cast<std::uint16_t>(len);
  return static_cast<std::uint16_t>(std::clamp<std::uint16_t>(l16 / 4, 2, 6));
}

}  // namespace quarn_search::score
