// The bigram plan of a regular expression: which bigram and skip-bigram constraints every match must
// satisfy, as a `BigramQuery` tree.
//
// The expression is parsed by our own parser of the syntax content grep's matcher (RE2 in Latin-1 mode:
// one byte per character) accepts, used only for planning. Anything it does not understand, or any
// expression nested more than 1000 groups deep, gives no plan (every file stays a candidate). Capture
// groups, flags and assertions are transparent; case is irrelevant since bigram keys are lowered.
//
// Planning is bottom-up (`PlanInfo` per node): literals require their bigrams and skip bigrams;
// concatenations join the last bytes of one part with the first bytes of the next (and skip-join around a
// part of exactly one byte); repetitions of at least 2 join their own last and first bytes; alternations
// take the Or. Byte sets hold at most 16 printable bytes; a set that would hold a byte outside 0x20..0x7E
// is no set at all, because a pair holding such a byte is never a bigram, so a join across it would drop
// files that match through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/core/bigram/bigram_query.h"

namespace quarn_search::bigram {

// One node of a parsed expression.
struct RegexNode {
  enum class Kind : std::uint8_t { Empty, Literal, Class, Repeat, Concat, Alternate };
  Kind kind = Kind::Empty;
  std::string bytes;                    // Literal
  std::vector<std::uint64_t> members;   // Class: 256 bits, the bytes the class matches
  bool wide = false;                    // Class: membership not modelled (no byte set)
  int min = 0, max = 0;                 // Repeat: max -1 = unbounded
  std::vector<RegexNode> children;      // Repeat (one), Concat, Alternate
};

// None when the pattern is outside the parser's syntax.
std::optional<RegexNode> parse_regex_for_plan(std::string_view pattern);

struct PlanInfo {
  BigramQuery query;
  std::optional<std::vector<std::uint8_t>> first_bytes;  // lowered, printable, at most 16
  std::optional<std::vector<std::uint8_t>> last_bytes;
  bool nullable = true;  // matches the empty text, or nothing at all
  // Length bounds of a match (max -1: unbounded); min -1 when the node matches nothing.
  long min_len = 0, max_len = 0;
};

PlanInfo plan_regex(const RegexNode& node);

// The plan of `pattern`, or none when it cannot be parsed or constrains nothing.
std::optional<BigramQuery> plan_for_regex(std::string_view pattern);

}  // namespace quarn_search::bigram
