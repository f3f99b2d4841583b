/*
 * Picks a language's scanner from a table of function pointers and runs it on one line to get the
 * name's span. The yes/no test builds on that lookup and leaves the comparison with the match
 * ranges to name_matches. The table's order must follow the numeric values of LanguageId, or lines
 * are read under another language's rules.
 */
#include "quarn/core/definition/definition.h"

#include <array>

#include "quarn/core/definition/languages/rules.h"
#include "quarn/core/definition/line_cursor.h"

namespace quarn_search {
namespace {

using RuleSet = definition::OptSpan (*)(definition::LineCursor&) noexcept;

// Indexed by LanguageId; slot 0 is unused (no language kind, no rules).
constexpr std::array<RuleSet, kLanguageCount + 1> kRuleSets{
    nullptr,
    definition::rust_definition_name,
    definition::python_definition_name,
    definition::go_definition_name,
    definition::javascript_definition_name,
    definition::lua_definition_name,
    definition::c_family_definition_name,
    definition::java_family_definition_name,
    definition::kotlin_definition_name,
    definition::scala_definition_name,
    definition::swift_definition_name,
    definition::ruby_definition_name,
    definition::elixir_definition_name,
    definition::zig_definition_name,
    definition::php_definition_name,
    definition::shell_definition_name,
    definition::ml_family_definition_name,
    definition::haskell_definition_name,
};

}  // namespace

std::optional<NameSpan> find_definition_name(LanguageId language, std::string_view line) noexcept {
  if (!is_known_language(language)) return std::nullopt;
  definition::LineCursor cursor(line);
  // Slot 0 holds a null pointer, so the language check has to come before this call.
  return kRuleSets[static_cast<std::uint8_t>(language)](cursor);
}

bool is_definition(LanguageId language, std::string_view line, std::span<const MatchRange> ranges,
                   bool fuzzy_ranges) noexcept {
  // Without ranges nothing can pick the name, so the scan is skipped.
  if (!is_known_language(language) || ranges.empty()) return false;
  return definition::name_matches(find_definition_name(language, line), ranges, fuzzy_ranges);
}

}  // namespace quarn_search
