// Scala: methods, classes, traits, objects, enums, type members and val/var values.
#include <array>

#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {
namespace {
// "case" counts as a modifier: "case class Point" goes on to "class", while the pattern "case x
// =>" stops at "x" and gives none.
constexpr std::array<std::string_view, 13> kModifiers{
    "abstract", "case",     "final",     "implicit", "inline",  "lazy",       "opaque",
    "open",     "override", "private",   "protected", "sealed", "transparent"};
constexpr std::array<std::string_view, 7> kDeclarationWords{"class", "enum", "object", "trait",
                                                            "type",  "val",  "var"};
}  // namespace

OptSpan scala_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  if (!skip_decorators(c)) return std::nullopt;
  for (;;) {
    const OptSpan w = scan_identifier(c);
    if (!w) return std::nullopt;
    const std::string_view word = c.view(*w);
    if (word_in(word, kModifiers)) continue;
    // After "def" a path is read and its last "." or "::" segment is the name; the other
    // declaration words take one identifier.
    if (word == "def") return scan_qualified_name(c);
    if (word_in(word, kDeclarationWords)) return scan_identifier(c);
    return std::nullopt;
  }
}

}  // namespace quarn_search::definition
