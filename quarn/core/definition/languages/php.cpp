// PHP: functions and methods, classes, interfaces, traits, enums and namespaces.
#include <array>

#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {
namespace {
constexpr std::array<std::string_view, 7> kModifiers{"abstract",  "final",  "private", "protected",
                                                     "public",    "readonly", "static"};
constexpr std::array<std::string_view, 4> kTypeWords{"class", "interface", "trait", "enum"};
}  // namespace

// Reads words from the left until one settles the result; the span covers the name alone, without
// its modifiers.
OptSpan php_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  if (!skip_attributes(c)) return std::nullopt;  // #[...] groups, only before the first word
  for (;;) {
    const OptSpan w = scan_identifier(c);
    if (!w) return std::nullopt;
    const std::string_view word = c.view(*w);
    if (word_in(word, kModifiers)) continue;
    if (word == "function") {
      // Steps over the by-reference mark of "function &rows()", at which scan_identifier would
      // fail.
      eat_optional_char(c, '*');
      eat_optional_char(c, '&');
      // A closure, "function (", has no identifier here and gives none.
      return scan_identifier(c);
    }
    if (word_in(word, kTypeWords)) return scan_identifier(c);
    // A namespace is named by its last segment: "namespace App\Models;" gives "Models".
    if (word == "namespace") return scan_php_name(c);
    return std::nullopt;
  }
}

}  // namespace quarn_search::definition
