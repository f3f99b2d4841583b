// Rust: functions, structs, enums, unions, traits, type aliases, modules, constants, statics and
// macros. Not: impl blocks, let bindings, use lines, fields, variants, calls.
#include <array>

#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {
namespace {
constexpr std::array<std::string_view, 4> kModifiers{"async", "auto", "default", "unsafe"};
constexpr std::array<std::string_view, 5> kConstReread{"async", "extern", "fn", "trait", "unsafe"};
constexpr std::array<std::string_view, 7> kItemWords{"enum",   "macro", "mod",  "struct",
                                                     "trait",  "type",  "union"};
}  // namespace

OptSpan rust_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  // Attributes are recognised only before the first word.
  if (!skip_attributes(c)) return std::nullopt;
  for (;;) {
    const OptSpan w = scan_identifier(c);
    if (!w) return std::nullopt;
    const std::string_view word = c.view(*w);
    if (word == "pub") {
      skip_blanks(c);
      if (c.at('(') && !skip_balanced(c, '(', ')')) return std::nullopt;
      continue;
    }
    if (word_in(word, kModifiers)) continue;
    if (word == "extern") {
      skip_blanks(c);
      if (c.at('"') && !skip_quoted(c)) return std::nullopt;  // the ABI string, only one
      continue;
    }
    if (word == "const") {
      const OptSpan next = scan_identifier(c);
      if (!next) return std::nullopt;
      if (word_in(c.view(*next), kConstReread)) {
        c.pos = next->start;  // read it again as a keyword: const fn, const unsafe fn, ...
        continue;
      }
      return next;
    }
    if (word == "static") {
      const OptSpan next = scan_identifier(c);
      if (!next) return std::nullopt;
      if (c.view(*next) == "mut") return scan_identifier(c);
      return next;
    }
    if (word == "fn") {
      (void)eat_char(c, '*');
      (void)eat_char(c, '&');
      return scan_identifier(c);
    }
    if (word_in(word, kItemWords)) return scan_identifier(c);
    if (word == "macro_rules") {
      if (!eat_char(c, '!')) return std::nullopt;
      return scan_identifier(c);
    }
    return std::nullopt;
  }
}

}  // namespace quarn_search::definition
