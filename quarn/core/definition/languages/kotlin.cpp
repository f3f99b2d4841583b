// Kotlin: functions (also extension functions), classes, interfaces, objects, type aliases and
// properties declared with "val" or "var".
#include <array>

#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {
namespace {
constexpr std::array<std::string_view, 25> kModifiers{
    "abstract", "actual",   "annotation", "companion", "const",    "data",      "enum",
    "expect",   "external", "final",      "infix",     "inline",   "inner",     "internal",
    "lateinit", "open",     "operator",   "override",  "private",  "protected", "public",
    "sealed",   "suspend",  "tailrec",    "value"};
constexpr std::array<std::string_view, 6> kDeclarationWords{"class",     "interface", "object",
                                                            "typealias", "val",       "var"};
}  // namespace

OptSpan kotlin_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  if (!skip_decorators(c)) return std::nullopt;
  for (;;) {
    const OptSpan w = scan_identifier(c);
    if (!w) return std::nullopt;
    const std::string_view word = c.view(*w);
    if (word_in(word, kModifiers)) continue;
    if (word == "fun") {
      skip_blanks(c);
      if (c.at('<') && !skip_balanced(c, '<', '>')) return std::nullopt;
      return scan_kotlin_name(c);  // the last segment of a receiver path
    }
    if (word_in(word, kDeclarationWords)) return scan_identifier(c);
    return std::nullopt;
  }
}

}  // namespace quarn_search::definition
