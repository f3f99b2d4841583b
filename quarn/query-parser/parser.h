#pragma once
// The query parse drivers: one query string becomes a QuarnQuery under the token rules of a search
// kind (a ParserConfig).
//
// Pure: no state, no I/O, no locks; callable from any thread. Parsing never fails: every input,
// including invalid UTF-8 and NUL bytes, yields a result. Nothing is copied: the result's texts are
// views into `query`, so the result must not outlive it. The only allocations are the constraint list,
// the list of text parts and one cell per Not.

#include <optional>
#include <string_view>
#include <vector>

#include "quarn/query-parser/config.h"
#include "quarn/query-parser/constraints.h"
#include "quarn/query-parser/query.h"

namespace quarn_query_parser::parser {

// Classifies one token (a piece without white space): the constraint it stands for under `config`, or
// none when it is text. A leading '\' keeps any token of two or more bytes text.
template <ParserConfig C>
std::optional<Constraint> parse_token(std::string_view token, const C& config);

// Parses a whole query. The query is trimmed and split at Unicode white space. A lone token that
// would be a path segment or file path stays text; the first file path of several tokens becomes the
// text when no other text is left; search kinds that take a location split it off the last text.
template <ParserConfig C>
QuarnQuery parse_query(const C& config, std::string_view query);

// Only the constraints of a query, under the agent grep rules, text tokens dropped. Unlike
// parse_query, a lone path segment is a constraint and every file path stays a constraint.
std::vector<Constraint> parse_constraints(std::string_view query);

}  // namespace quarn_query_parser::parser
