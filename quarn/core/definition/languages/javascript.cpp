// JavaScript, TypeScript and the component formats: declarations, functions, classes, methods and
// members or variables that are given a function value.
#include <array>

#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {
namespace {
constexpr std::array<std::string_view, 13> kModifiers{
    "export", "default", "declare",  "abstract", "async",    "static", "public",
    "private", "protected", "readonly", "override", "get", "set"};
constexpr std::array<std::string_view, 6> kTypeWords{"class", "interface", "type",
                                                     "enum",  "namespace", "module"};
}  // namespace

OptSpan javascript_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  if (!skip_decorators(c)) return std::nullopt;  // decorators only before the first word
  bool modifier_seen = false;
  OptSpan w;
  for (;;) {
    // A generator mark, then a private-name mark; neither is part of the name.
    skip_blanks(c);
    if (c.at('*')) c.pos += 1;
    skip_blanks(c);
    if (c.at('#')) c.pos += 1;
    w = scan_identifier(c);
    if (!w) return std::nullopt;
    if (!word_in(c.view(*w), kModifiers)) break;
    modifier_seen = true;
    skip_blanks(c);
    if (c.at_end()) return std::nullopt;
    if (c.at('(')) return is_method_signature(c, *w);  // a method called "get", "static", ...
  }
  const std::string_view word = c.view(*w);
  if (word_in(word, kTypeWords)) return scan_identifier(c);
  if (word == "function") {
    (void)eat_literal(c, "*");
    (void)eat_literal(c, "&");
    return scan_identifier(c);
  }
  if (word == "const") {
    const OptSpan name = scan_identifier(c);
    if (!name) return std::nullopt;
    if (c.view(*name) == "enum") return scan_identifier(c);
    return is_function_value(c) ? name : std::nullopt;
  }
  if (word == "let" || word == "var") {
    const OptSpan name = scan_identifier(c);
    if (!name) return std::nullopt;
    return is_function_value(c) ? name : std::nullopt;
  }
  if (word == "as" && modifier_seen) {  // export * as ns from "mod"
    const std::size_t after_as = c.pos;
    const OptSpan x = scan_identifier(c);
    const OptSpan y = x ? scan_identifier(c) : std::nullopt;
    if (x && y && is_from_keyword(c.view(*y))) return x;
    c.pos = after_as;
  }
  return is_member_definition(c, *w);
}

}  // namespace quarn_search::definition
