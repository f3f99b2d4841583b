#pragma once
// QuarnQuery: one search string parsed into constraints, fuzzy text and an optional trailing location.
//
// Every text inside a QuarnQuery (raw query, constraint payloads, fuzzy texts) is a view into the query
// string it was parsed from: the query is valid only while that string lives. Callers that build or
// change queries themselves must keep the storage of the texts they put in alive for as long.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn/query-parser/constraints.h"
#include "quarn/query-parser/location.h"

namespace quarn_query_parser {

// The text tokens of a query that are no constraint.
struct FuzzyQuery {
  // Two or more texts, in query order; one of them may be empty (what is left of ":5").
  struct Parts {
    std::vector<std::string_view> parts;
    bool operator==(const Parts&) const = default;
  };
  // One text, possibly empty (":5" gives an empty Text, not Empty).
  struct Text {
    std::string_view text;
    bool operator==(const Text&) const = default;
  };
  struct Empty {
    bool operator==(const Empty&) const = default;
  };

  std::variant<Parts, Text, Empty> value = Empty{};

  // The texts in order: every part, the one text, or none.
  std::span<const std::string_view> texts() const noexcept;

  bool operator==(const FuzzyQuery&) const = default;
};

struct QuarnQuery {
  std::string_view raw_query;  // exactly as given, white space included
  std::vector<Constraint> constraints;
  FuzzyQuery fuzzy_query;
  std::optional<Location> location;  // set only by search kinds that take a location

  // The text a content grep searches for: the fuzzy texts joined with single spaces, where a text of
  // two or more bytes that begins with '\' before '!', '*' or '/' loses that backslash (the backslash
  // kept the token from being read as a negation, extension, glob or path segment).
  std::string grep_text() const;

  bool operator==(const QuarnQuery&) const = default;
};

}  // namespace quarn_query_parser
