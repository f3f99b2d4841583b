/*
 * Trims leading whitespace, then lets the first matching word settle the answer by what follows
 * it; no tested word begins another, so their order does not matter.
 */
#include "quarn/core/definition/import_line.h"

#include <cstddef>

#include "common/utf8/utf8.h"

namespace quarn_search {
namespace {

bool space_or_tab_at(std::string_view s, std::size_t i) {
  return i < s.size() && (s[i] == ' ' || s[i] == '\t');
}

bool ascii_blank(char c) {  // vertical tab deliberately not included
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

bool is_import_line(std::string_view line) noexcept {
  std::string_view s = line;
  while (const std::size_t n = common::utf8::white_space_length_at(s, 0)) s.remove_prefix(n);

  if (s.starts_with("import")) return space_or_tab_at(s, 6);
  if (s.starts_with("use")) return space_or_tab_at(s, 3);
  if (s.starts_with("from ")) return s.size() > 5 && (s[5] == '"' || s[5] == '\'');
  if (s.starts_with("require")) return s.substr(7).starts_with("(") || s.substr(7).starts_with(" (");
  if (s.starts_with("#")) {
    std::size_t i = 1;
    while (i < s.size() && ascii_blank(s[i])) ++i;
    // For "# include <a>" i is 2 and the byte tested is at 9; i never exceeds the size, so substr
    // cannot throw.
    return s.substr(i).starts_with("include") && space_or_tab_at(s, i + 7);
  }
  return false;
}

}  // namespace quarn_search
