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
  c.pos = w->start;
  const OptSpan name = scan_lua_name(c);
  if (!name) return std::nullopt;
  skip_blanks(c);
  if (!c.at('=')) return std::nullopt;
  c.pos += 1;
  skip_blanks(c);
  if (c.at('=')) return std::nullopt;  // "==" or "= =": a comparison
  const OptSpan value = scan_identifier(c);
  return c.word_is(value, "function") ? name : std::nullopt;
}

}  // namespace quarn_search::definition
