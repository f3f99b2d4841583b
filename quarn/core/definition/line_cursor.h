// The cursor and the scanning steps shared by every language's definition rules.
//
// A rule set creates one LineCursor at pos 0 per call and drives it with the steps below; each
// step reads and advances the cursor (only the peek steps put it back). Every step keeps
// 0 <= pos <= len and never reads a byte before 0 or at/after len. Nothing here allocates or keeps
// state between calls, so all of it may run on any number of threads at once.
//
// Words are compared with keywords by their whole span, byte for byte and case-sensitively.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "quarn/core/definition/char_class.h"
#include "quarn/core/definition/match_range.h"

namespace quarn_search::definition {

using Span = NameSpan;
using OptSpan = std::optional<NameSpan>;

struct LineCursor {
  const unsigned char* text = nullptr;
  std::size_t len = 0;
  std::size_t pos = 0;

  explicit LineCursor(std::string_view line) noexcept
      : text(reinterpret_cast<const unsigned char*>(line.data())), len(line.size()) {}

  bool at_end() const noexcept { return pos >= len; }
  std::size_t remaining() const noexcept { return len - pos; }
  // The byte at pos + ahead, or 0 when that lies at or past the end. (A NUL byte in a line never
  // matches any of the bytes the rules look for, so 0 doubles as "nothing there".)
  unsigned char peek(std::size_t ahead = 0) const noexcept {
    return ahead < len - pos ? text[pos + ahead] : 0;
  }
  bool at(unsigned char b) const noexcept { return pos < len && text[pos] == b; }
  bool starts_with(std::string_view lit) const noexcept {
    return lit.size() <= len - pos && std::memcmp(text + pos, lit.data(), lit.size()) == 0;
  }
  std::string_view view(Span s) const noexcept {
    return {reinterpret_cast<const char*>(text) + s.start, s.end - s.start};
  }
  bool word_is(const OptSpan& s, std::string_view word) const noexcept {
    return s && s->end - s->start == word.size() &&
           std::memcmp(text + s->start, word.data(), word.size()) == 0;
  }
};

// ---- Word lists -----------------------------------------------------------------------------

// True when `word` equals one of `words` (length first, then bytes).
bool word_in(std::string_view word, std::span<const std::string_view> words) noexcept;

// The 23 words that never name a definition where a rule set consults the list.
bool is_control_word(std::string_view word) noexcept;

// ---- Steps ----------------------------------------------------------------------------------

void skip_blanks(LineCursor& c) noexcept;
OptSpan scan_identifier(LineCursor& c) noexcept;
bool eat_char(LineCursor& c, unsigned char b) noexcept;
void eat_optional_char(LineCursor& c, unsigned char b) noexcept;
bool eat_literal(LineCursor& c, std::string_view lit) noexcept;
bool skip_quoted(LineCursor& c) noexcept;
bool skip_balanced(LineCursor& c, unsigned char open, unsigned char close) noexcept;
bool skip_attributes(LineCursor& c) noexcept;
bool skip_decorators(LineCursor& c) noexcept;
bool peek_type_keyword(LineCursor& c) noexcept;
bool peek_aggregate_keyword(LineCursor& c) noexcept;
OptSpan scan_qualified_name(LineCursor& c) noexcept;
OptSpan scan_lua_name(LineCursor& c) noexcept;
OptSpan scan_ruby_name(LineCursor& c) noexcept;
OptSpan scan_php_name(LineCursor& c) noexcept;
OptSpan scan_kotlin_name(LineCursor& c) noexcept;
OptSpan scan_ml_name(LineCursor& c) noexcept;
OptSpan scan_shell_name(LineCursor& c) noexcept;
bool is_function_value(LineCursor& c) noexcept;
OptSpan is_method_signature(LineCursor& c, Span candidate) noexcept;
OptSpan is_member_definition(LineCursor& c, Span candidate) noexcept;
// From the first word of a declaration to the declared function's name; the parameter list decides.
// Two words must come before "(" (a return type, or a Foo::Foo constructor path) unless `one_word`
// (a prefix or modifier word came first). C rules add what C-like headers need: "asm", "sizeof" and
// the like are no names, and a ";" after the parameters is a prototype only where no macro call or
// indented statement could be meant.
enum class DeclaratorRules : unsigned char { Plain, C };
OptSpan scan_declarator(LineCursor& c, bool one_word, DeclaratorRules rules) noexcept;
OptSpan scan_c_declarator(LineCursor& c, bool prefix) noexcept;  // scan_declarator with C rules
OptSpan scan_typedef_name(LineCursor& c) noexcept;

bool name_matches(const OptSpan& span, std::span<const MatchRange> ranges,
                  bool fuzzy_ranges) noexcept;

// ---- Functions on plain byte strings --------------------------------------------------------

// Offset of the first occurrence of the two-byte `lit` in `text`.
std::optional<std::size_t> find_literal(std::string_view text, std::string_view lit) noexcept;
// From offset 0: skip blanks, then the run of identifier bytes (digits may start it; no "r#").
std::string_view first_word(std::string_view line) noexcept;
// At least one ASCII capital, and nothing but capitals, digits and "_".
bool is_upper_snake(std::string_view name) noexcept;
bool is_from_keyword(std::string_view word) noexcept;

}  // namespace quarn_search::definition
