/*
 * Scans the bytes once and only remembers a wildcard, because a NUL further on still turns the
 * answer to false.
 */
#include "quarn/query-parser/wildcard.h"

namespace quarn_query_parser {

bool has_wildcards(std::string_view text) noexcept {
  bool found = false;
  for (char c : text) {
    switch (c) {
      case '\0':
        return false;
      case '*':
      case '?':
      case '[':
      case '{':
        found = true;
        break;
      default:
        break;
    }
  }
  return found;
}

}  // namespace quarn_query_parser
