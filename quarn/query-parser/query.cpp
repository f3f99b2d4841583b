/*
 * Reads back a parsed query's fuzzy text, either as a span over the stored views or as one joined
 * string without the escape backslashes.
 */
#include "quarn/query-parser/query.h"

namespace quarn_query_parser {
namespace {

std::string_view unescape(std::string_view text) {
  if (text.size() >= 2 && text[0] == '\\' && (text[1] == '!' || text[1] == '*' || text[1] == '/')) {
    text.remove_prefix(1);
  }
  return text;
}

}  // namespace

std::span<const std::string_view> FuzzyQuery::texts() const noexcept {
  if (const auto* parts = std::get_if<Parts>(&value)) {
    return parts->parts;
  }
  if (const auto* text = std::get_if<Text>(&value)) {
    // Points at the member itself, so the span ends with this FuzzyQuery.
    return {&text->text, 1};
  }
  return {};
}

std::string QuarnQuery::grep_text() const {
  const auto texts = fuzzy_query.texts();
  // One separator between neighbours; without the check, 0 - 1 would wrap.
  std::size_t size = texts.empty() ? 0 : texts.size() - 1;
  for (auto text : texts) {
    size += unescape(text).size();
  }
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) {
      out.push_back(' ');
    }
    out.append(unescape(texts[i]));
  }
  return out;
}

}  // namespace quarn_query_parser
