// Python: "def" and "class" names, after any decorators and "async" words.
#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {

OptSpan python_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  if (!skip_decorators(c)) return std::nullopt;
  OptSpan w = scan_identifier(c);
  while (w && c.word_is(w, "async")) w = scan_identifier(c);
  if (!w) return std::nullopt;
  if (c.word_is(w, "class")) return scan_identifier(c);
  if (c.word_is(w, "def")) {
    eat_optional_char(c, '*');
    eat_optional_char(c, '&');
    return scan_identifier(c);
  }
  return std::nullopt;
}

}  // namespace quarn_search::definition
