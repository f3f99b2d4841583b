// C, C++, CUDA and Objective-C: functions and prototypes, aggregates, namespaces, concepts,
// typedefs, "#define" macros and Objective-C interfaces and protocols.
#include <array>

#include "quarn/core/definition/languages/rules.h"

namespace quarn_search::definition {
namespace {
constexpr std::array<std::string_view, 9> kPrefixWords{
    "consteval", "constexpr", "constinit", "explicit", "export",
    "friend",    "inline",    "static",    "virtual"};
constexpr std::array<std::string_view, 4> kAggregateWords{"class", "enum", "struct", "union"};

// After an aggregate word: the aggregate's name, skipping export/alignment macros in upper snake
// case; a line that is not an aggregate head falls back to the declarator scan from the
// aggregate word (so "struct Foo *make(void)" yields "make").
OptSpan aggregate_name(LineCursor& c, std::size_t aggregate_word, bool prefix) {
  const auto fall_back = [&]() {
    c.pos = aggregate_word;
    return scan_c_declarator(c, prefix);
  };
  OptSpan candidate = scan_identifier(c);
  if (!candidate) return fall_back();
  while (is_upper_snake(c.view(*candidate))) {
    const std::size_t after = c.pos;
    skip_blanks(c);
    if (c.at('(') && !skip_balanced(c, '(', ')')) return fall_back();
    const OptSpan next = scan_identifier(c);
    if (!next || c.word_is(next, "final")) {
      c.pos = after;
      break;
    }
    candidate = next;
  }
  skip_blanks(c);
  if (c.at_end() || c.at('{') || c.at(':') || c.at('<')) return candidate;
  if (c.word_is(scan_identifier(c), "final")) return candidate;
  return fall_back();
}
}  // namespace

OptSpan c_family_definition_name(LineCursor& c) noexcept {
  skip_blanks(c);
  if (c.at('#')) {  // preprocessor: only "#define NAME" defines something
    c.pos += 1;
    if (!c.word_is(scan_identifier(c), "define")) return std::nullopt;
    return scan_identifier(c);
  }
  if (c.at('@')) {  // Objective-C
    c.pos += 1;
    const OptSpan w = scan_identifier(c);
    if (!c.word_is(w, "interface") && !c.word_is(w, "protocol")) return std::nullopt;
    return scan_identifier(c);
  }
  skip_blanks(c);
  while (c.starts_with("[[")) {  // [[attributes]], only before the first word
    if (!skip_balanced(c, '[', ']')) return std::nullopt;
    skip_blanks(c);
  }
  bool prefix = false;
  for (;;) {
    skip_blanks(c);
    const std::size_t word_start = c.pos;
    const OptSpan w = scan_identifier(c);
    if (!w) return std::nullopt;
    const std::string_view word = c.view(*w);
    if (word_in(word, kPrefixWords)) {
      prefix = true;
      continue;
    }
    if (word == "extern") {
      skip_blanks(c);
      if (c.at('"') && !skip_quoted(c)) return std::nullopt;  // linkage string, only one
      prefix = true;
      continue;
    }
    if (word == "template") {
      if (!skip_balanced(c, '<', '>')) return std::nullopt;
      prefix = true;
      continue;
    }
    if (word_in(word, kAggregateWords)) {
      if (peek_aggregate_keyword(c)) continue;  // enum class, enum struct, ...
      return aggregate_name(c, word_start, prefix);
    }
    if (word == "concept") {
      if (peek_aggregate_keyword(c)) continue;
      return scan_identifier(c);
    }
    if (word == "namespace") return scan_qualified_name(c);
    if (word == "typedef") return scan_typedef_name(c);
    if (is_control_word(word)) return std::nullopt;
    c.pos = word_start;
    return scan_c_declarator(c, prefix);
  }
}

}  // namespace quarn_search::definition
