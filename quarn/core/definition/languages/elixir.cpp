// Elixir: a line whose first word is one of the definition macros.
#include <array>

#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {
namespace {
constexpr std::array<std::string_view, 10> kDefinitionMacros{
    "def",      "defp",      "defn",      "defmacro",    "defmacrop",
    "defguard", "defguardp", "defmodule", "defdelegate", "defprotocol"};
}  // namespace

OptSpan elixir_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  const OptSpan w = scan_identifier(c);
  if (!w || !word_in(c.view(*w), kDefinitionMacros)) return std::nullopt;
  return scan_ruby_name(c);
}

}  // namespace quarn_search::definition
