// Zig: functions and const/var bindings (which also name types, imports and namespaces).
#include <array>

#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {
namespace {
constexpr std::array<std::string_view, 6> kModifiers{"pub",    "export",   "extern",
                                                     "inline", "noinline", "threadlocal"};
}  // namespace

OptSpan zig_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  for (;;) {
    const OptSpan w = scan_identifier(c);
    if (!w) return std::nullopt;
    const std::string_view word = c.view(*w);
    if (word_in(word, kModifiers)) {
      // In "extern "c" fn puts" a quoted name stands between two words. It must be passed here,
      // because scan_identifier fails at a quote.
      if (word == "extern") {
        skip_blanks(c);
        if (c.at('"') && !skip_quoted(c)) return std::nullopt;  // the library name
      }
      continue;
    }
    if (word == "fn") {
      eat_optional_char(c, '*');
      eat_optional_char(c, '&');
      return scan_identifier(c);
    }
    // The value is not looked at: "const Point = struct {" and "const x = 5;" both define a name.
    if (word == "const" || word == "var") return scan_identifier(c);
    // A line that opens with another word, such as "return", gives none.
    return std::nullopt;
  }
}

}  // namespace quarn_search::definition
