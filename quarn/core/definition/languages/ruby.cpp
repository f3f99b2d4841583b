// Ruby: methods, classes and modules, optionally after visibility words.
#include <array>

#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {
namespace {
constexpr std::array<std::string_view, 3> kVisibility{"public", "private", "protected"};
constexpr std::array<std::string_view, 3> kDefinitionWords{"def", "class", "module"};
}  // namespace

OptSpan ruby_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  for (;;) {
    const OptSpan w = scan_identifier(c);
    if (!w) return std::nullopt;
    const std::string_view word = c.view(*w);
    // "private def save" goes on to "save"; "private :save" stops at the colon and gives none.
    if (word_in(word, kVisibility)) continue;
    // The last path segment is the name, with its mark: "def self.valid?" gives "valid?" and
    // "class Net::Client" gives "Client".
    if (word_in(word, kDefinitionWords)) return scan_ruby_name(c);
    return std::nullopt;
  }
}

}  // namespace quarn_search::definition
