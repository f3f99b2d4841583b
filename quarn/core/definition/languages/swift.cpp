// Swift: functions, classes, structs, enums, protocols, actors, type aliases and let/var names.
#include <array>

#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {
namespace {
constexpr std::array<std::string_view, 17> kModifiers{
    "convenience", "dynamic",  "fileprivate", "final",    "indirect", "internal",
    "lazy",        "mutating", "nonisolated", "nonmutating", "open",  "optional",
    "override",    "private",  "public",      "required", "static"};
constexpr std::array<std::string_view, 8> kDeclarationWords{
    "actor", "class", "enum", "let", "protocol", "struct", "typealias", "var"};
}  // namespace

OptSpan swift_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  if (!skip_decorators(c)) return std::nullopt;
  for (;;) {
    const OptSpan w = scan_identifier(c);
    if (!w) return std::nullopt;
    const std::string_view word = c.view(*w);
    if (word_in(word, kModifiers)) continue;
    if (word == "func") {
      eat_optional_char(c, '*');
      eat_optional_char(c, '&');
      return scan_identifier(c);
    }
    if (word_in(word, kDeclarationWords)) {
      // "class func", "class var", "static let"...: a declaration word before "func" or "var"
      // acts as a modifier.
      const std::size_t saved = c.pos;
      const OptSpan next = scan_identifier(c);
      c.pos = saved;
      if (c.word_is(next, "func") || c.word_is(next, "var")) continue;
      return scan_identifier(c);
    }
    return std::nullopt;
  }
}

}  // namespace quarn_search::definition
