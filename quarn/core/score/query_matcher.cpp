/*
 * Chooses the query texts that take part in matching and builds the settings and matchers for
 * them. The functions keep no state: the first part's configuration is the base from which later
 * parts get theirs, and the same configuration serves both the length test and the matcher of a
 * part.
 */
#include "quarn/core/score/query_matcher.h"

#include <algorithm>

#include "common/utf8/utf8.h"
#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/fuzzy/unicode_case.h"

namespace quarn_search::score {

std::vector<std::string_view> usable_parts(const quarn_query_parser::FuzzyQuery& fuzzy_query) {
  std::vector<std::string_view> out;
  for (std::string_view t : fuzzy_query.texts()) {
    // Short texts are skipped before the cap is tested, so they do not use up places.
    if (t.size() < kMinPartBytes) continue;
    out.push_back(t);
    if (out.size() == kMaxMatchedParts) break;
  }
  return out;
}

// For a list of parts, true does not promise that usable_parts returns anything: parts "a" and "b"
// give true and an empty list.
bool has_usable_text(const quarn_query_parser::FuzzyQuery& q) {
  if (const auto* t = std::get_if<quarn_query_parser::FuzzyQuery::Text>(&q.value)) return t->text.size() >= kMinPartBytes;
  if (const auto* p = std::get_if<quarn_query_parser::FuzzyQuery::Parts>(&q.value)) return !p->parts.empty();
  return false;
}

bool has_upper_case(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = common::utf8::decode_at(text, i);
    if (d.valid && (d.code_point < 0x80 ? (d.code_point >= 'A' && d.code_point <= 'Z')
                                         : fuzzy::has_uppercase_property(d.code_point)))
      return true;
    i += d.length;
  }
  return false;
}

fuzzy::MatcherConfig search_matcher_config(std::span<const std::string_view> case_texts, std::uint16_t typo_budget) {
  fuzzy::MatcherConfig c;
  c.has_max_typos = 1;
  c.max_typos = typo_budget;
  c.weights = fuzzy::kDefaultWeights;
  // One capital in any text keeps both bonuses for all parts; an empty list of texts sets them to
  // 0.
  if (std::none_of(case_texts.begin(), case_texts.end(), has_upper_case)) {
    c.weights.capitalization_bonus = 0;
    c.weights.matching_case_bonus = 0;
  }
  c.case_matching = static_cast<std::uint8_t>(fuzzy::CaseMatching::Smart);
  c.text_mode = static_cast<std::uint8_t>(fuzzy::TextMode::Auto);
  c.match_mode = static_cast<std::uint8_t>(fuzzy::MatchMode::Fuzzy);
  c.result_order = static_cast<std::uint8_t>(fuzzy::ResultOrder::Unsorted);
  return c;
}

// With a first limit of 6, a part of 2 bytes gets 2 and one of 12 bytes keeps 6.
fuzzy::MatcherConfig later_part_config(const fuzzy::MatcherConfig& first, std::string_view part) {
  fuzzy::MatcherConfig c = first;
  if (c.has_max_typos)
    c.max_typos = static_cast<std::uint16_t>(std::min<std::size_t>(static_cast<std::uint16_t>(part.size()), c.max_typos));
  return c;
}

fuzzy::Matcher part_matcher(std::string_view text, const fuzzy::MatcherConfig& config) {
  fuzzy::Needle n;
  n.text = std::string(text);
  return fuzzy::make_matcher({n}, config);
}

bool may_match_paths(std::string_view part, const fuzzy::MatcherConfig& config) {
  // A part never has more characters than bytes, so one that fits by bytes needs no decoding.
  if (part.size() <= kMaxPathBytes) return true;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < part.size(); i += common::utf8::decode_at(part, i).length) ++chars;
  const std::size_t typos = config.has_max_typos ? config.max_typos : chars;
  // The first test keeps the unsigned subtraction from wrapping. Each remaining character needs at
  // least one byte, so 5000 characters with 6 typos need a path of at least 4994 bytes.
  return chars <= typos || chars - typos <= kMaxPathBytes;
}

}  // namespace quarn_search::score
