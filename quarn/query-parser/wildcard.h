#pragma once
// The wildcard test shared by the query parser and the glob engine.
//
// One definition of "this text is a glob" keeps the two in agreement: a token the parser turns into a
// glob constraint is exactly a pattern the glob engine treats as a pattern rather than a literal path.
// Pure and thread-safe.

#include <string_view>

namespace quarn_query_parser {

// True when `text` contains '*', '?', '[' or '{'. Brace groups count, so '{' alone is enough;
// extended-glob openers such as "@(" or "+(" add nothing beyond the '*' or '?' they may contain.
// A text holding a NUL byte never has wildcards: such a text cannot be handed to a C-string matcher,
// so it is always treated as a literal.
bool has_wildcards(std::string_view text) noexcept;

}  // namespace quarn_query_parser
