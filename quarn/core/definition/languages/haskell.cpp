// Haskell: type, data, newtype and class declarations, module headers, and type signatures and
// equations at the left margin. Instances, indented local bindings, comments and operators in
// parentheses do not count.
#include <array>

#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {
namespace {
constexpr std::array<std::string_view, 4> kDeclarationWords{"class", "data", "newtype", "type"};
}  // namespace

OptSpan haskell_definition_name(LineCursor& c) noexcept {
  const OptSpan w = scan_identifier(c);
  if (!w) return std::nullopt;
  const std::string_view word = c.view(*w);
  if (word_in(word, kDeclarationWords)) return scan_identifier(c);
  if (word == "module") return scan_qualified_name(c);
  if (word == "instance" || is_control_word(word)) return std::nullopt;

  // A binding only counts at the left margin (no indentation, no "r#").
  if (w->start != 0) return std::nullopt;
  skip_blanks(c);
  if (c.starts_with("::")) return w;  // a type signature
  // An equation: the first "=" must not be "==" or "=>", and no "-" may come before it
  // ("->", "-1", a comment).
  for (std::size_t i = c.pos; i < c.len; ++i) {
    const unsigned char b = c.text[i];
    if (b == '-') return std::nullopt;
    if (b == '=') {
      const unsigned char next = i + 1 < c.len ? c.text[i + 1] : 0;
      if (next == '=' || next == '>') return std::nullopt;
      return w;
    }
  }
  return std::nullopt;
}

}  // namespace quarn_search::definition
