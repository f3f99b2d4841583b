/*
 * Trims by narrowing the view from both ends, so the result points into the caller's bytes and
 * copies nothing.
 */
#include "common/jsonl/utf8.h"

namespace common::jsonl {

std::string_view trim_ascii_whitespace(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace common::jsonl
