// Shell: "function name" and "name()" function definitions.
#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {

OptSpan shell_definition_name(LineCursor& c) noexcept {
  const OptSpan w = scan_identifier(c);
  if (!w) return std::nullopt;
  if (c.word_is(w, "function")) return scan_shell_name(c);
  if (is_control_word(c.view(*w))) return std::nullopt;
  // name() form: the name may go on past the word over "-", ".", ":" and the like.
  c.pos = w->start;
  const OptSpan name = scan_shell_name(c);
  if (!name) return std::nullopt;
  if (!eat_char(c, '(') || !eat_char(c, ')')) return std::nullopt;
  return name;
}

}  // namespace quarn_search::definition
