// OCaml, F#, Reason and ReScript: let/val/external bindings, modules, exceptions and types.
// Continuation bindings ("and"), members, classes and methods do not count.
#include <array>

#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {
namespace {
constexpr std::array<std::string_view, 4> kSkippedWords{"inline", "private", "mutable", "rec"};
constexpr std::array<std::string_view, 5> kBindingWords{"let", "val", "module", "external",
                                                        "exception"};

OptSpan type_name(LineCursor& c) {
  // Type variables: 'a 'b ... (blanks may follow the apostrophe).
  for (;;) {
    skip_blanks(c);
    if (!c.at('\'')) break;
    c.pos += 1;
    if (!scan_identifier(c)) return std::nullopt;
  }
  // One parameter group, and no type variables after it.
  skip_blanks(c);
  if (c.at('(') && !skip_balanced(c, '(', ')')) return std::nullopt;
  return scan_ml_name(c);
}
}  // namespace

OptSpan ml_family_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  for (;;) {
    const OptSpan w = scan_identifier(c);
    if (!w) return std::nullopt;
    const std::string_view word = c.view(*w);
    if (word_in(word, kSkippedWords)) continue;
    if (word_in(word, kBindingWords)) {
      if (peek_type_keyword(c)) continue;  // "module type S": "type" is read next
      return scan_ml_name(c);
    }
    if (word == "type") {
      if (peek_type_keyword(c)) continue;
      return type_name(c);
    }
    return std::nullopt;
  }
}

}  // namespace quarn_search::definition
