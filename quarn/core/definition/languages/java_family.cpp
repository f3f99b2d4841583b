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

// From the first word of a declaration to the declared method's name. Unlike the C scanner there
// is no prototype or macro rule, and a modifier (not a prefix word) lets one word be enough.
OptSpan java_declarator(LineCursor& c, bool modifier) {
  OptSpan last;
  int counted = 0;
  bool after_colons = false;
  bool constructor = false;
  for (;;) {
    skip_blanks(c);
    if (c.at_end()) return std::nullopt;
    const std::size_t before = c.pos;
    if (const OptSpan w = scan_identifier(c)) {
      constructor = after_colons && last && c.view(*last) == c.view(*w);
      if (!after_colons) ++counted;
      after_colons = false;
      last = w;
      continue;
    }
    c.pos = before;
    switch (c.text[c.pos]) {
      case '&':
      case '*':
      case '?':
      case '^':
      case '~':
        c.pos += 1;
        continue;
      case '<':
        if (!skip_balanced(c, '<', '>')) return std::nullopt;
        continue;
      case '[':
        if (!skip_balanced(c, '[', ']')) return std::nullopt;
        continue;
      case ':':
        if (c.peek(1) != ':') return std::nullopt;
        c.pos += 2;
        after_colons = true;
        continue;
      case '(':
        break;
      default:
        return std::nullopt;  // ".", "=", ";", ",", "{", a quote, a digit
    }
    if (!last) return std::nullopt;
    if (counted < 2 && !constructor && !modifier) return std::nullopt;
    if (!skip_balanced(c, '(', ')')) return last;
    skip_blanks(c);
    if (c.at_end()) return last;
    switch (c.text[c.pos]) {
      case ')':
      case ',':
      case '.':
        return std::nullopt;
      case '=':
        return c.peek(1) == '>' ? last : std::nullopt;
      default:
        return last;
    }
  }
}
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
    return java_declarator(c, modifier);
  }
}

}  // namespace quarn_search::definition
