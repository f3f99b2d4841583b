// Lua: the "function" statement and a function assigned to a (dotted) name.
#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {

OptSpan lua_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  OptSpan w = scan_identifier(c);
  while (w && c.word_is(w, "local")) w = scan_identifier(c);
  if (!w) return std::nullopt;
  if (c.word_is(w, "function")) return scan_lua_name(c);
  if (is_control_word(c.view(*w))) return std::nullopt;

  // name = function ...
  OptSpan name = w;
  for (;;) {
    skip_blanks(c);
    if (c.at('.')) {
      c.pos += 1;
    } else if (c.starts_with("::")) {
      c.pos += 2;
    } else if (c.at(':')) {
      c.pos += 1;
    } else {
      break;
    }
    name = scan_identifier(c);
    if (!name) return std::nullopt;
  }
  skip_blanks(c);
  if (!c.at('=')) return std::nullopt;
  c.pos += 1;
  skip_blanks(c);
  if (c.at('=')) return std::nullopt;  // "==" or "= =": a comparison
  const OptSpan value = scan_identifier(c);
  return c.word_is(value, "function") ? name : std::nullopt;
}

}  // namespace quarn_search::definition
