// C#, Java, Dart and Groovy: methods, constructors and functions; classes, interfaces, enums,
// records, structs, mixins, typedefs, namespaces and Groovy "def" names.
#include <array>

#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {
namespace {
constexpr std::array<std::string_view, 25> kModifiers{
    "abstract", "async",    "const",     "default",  "extern",       "external", "final",
    "internal", "late",     "native",    "override", "partial",      "private",  "protected",
    "public",   "readonly", "required",  "sealed",   "static",       "strictfp", "synchronized",
    "transient", "unsafe",  "virtual",   "volatile"};
constexpr std::array<std::string_view, 7> kTypeWords{"class",  "enum",   "interface", "mixin",
                                                     "record", "struct", "typedef"};
}  // namespace

OptSpan java_family_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  for (;;) {  // annotations and [attributes], in any mix
    if (!skip_decorators(c)) return std::nullopt;
    skip_blanks(c);
    if (!c.at('[')) break;
    if (!skip_balanced(c, '[', ']')) return std::nullopt;
  }
  bool modifier = false;
  for (;;) {
    skip_blanks(c);
    if (c.at('<') && !skip_balanced(c, '<', '>')) return std::nullopt;
    skip_blanks(c);
    const std::size_t word_start = c.pos;
    const OptSpan w = scan_identifier(c);
    if (!w) return std::nullopt;
    const std::string_view word = c.view(*w);
    if (word_in(word, kModifiers)) {
      modifier = true;
      continue;
    }
    if (word_in(word, kTypeWords)) return scan_identifier(c);
    if (word == "namespace") return scan_qualified_name(c);
    if (word == "def") {
      eat_optional_char(c, '*');
      eat_optional_char(c, '&');
      return scan_identifier(c);
    }
    if (word == "extension" || is_control_word(word)) return std::nullopt;
    c.pos = word_start;
    // No prototype or macro rule here, and a modifier (not a prefix word) lets one word be enough.
    return scan_declarator(c, modifier, DeclaratorRules::Plain);
  }
}

}  // namespace quarn_search::definition
