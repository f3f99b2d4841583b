// Go: var, const, type and func (a method receiver is stepped over). Grouped declarations
// ("var (") and their members have no name on the line.
#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {

OptSpan go_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  const OptSpan w = scan_identifier(c);
  if (!w) return std::nullopt;
  if (c.word_is(w, "var") || c.word_is(w, "const") || c.word_is(w, "type")) {
    return scan_identifier(c);
  }
  if (c.word_is(w, "func")) {
    skip_blanks(c);
    if (c.at('(') && !skip_balanced(c, '(', ')')) return std::nullopt;
    return scan_identifier(c);
  }
  return std::nullopt;
}

}  // namespace quarn_search::definition
