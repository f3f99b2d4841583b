/*
 * Turns parse results into strings through overloads of describe() that build on one another: a
 * query prints its constraints in order, then its fuzzy text, then its location if set. Helpers
 * must stay above their callers, because argument-dependent lookup on the parser's types searches
 * quarn_query_parser and not this nested namespace. Spacing and quoting matter, since the test
 * tables compare whole strings.
 */
#pragma once
// Compact text forms of parsed queries, so that test tables state expected results in one short string
// and a failure shows the whole parse: `[Extension"rs", Not(Text"test")] Parts["a","b"] @Line 12`.

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "quarn/query-parser/query.h"

namespace quarn_query_parser::testing {

// Concatenation by appending: gcc 12 warns falsely (-Wrestrict) on `"literal" + std::string`.
inline std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces) out.append(piece);
  return out;
}

// Puts the bytes in unchanged, without escaping quotes or backslashes, so the result is for
// reading and comparing, not for parsing back.
inline std::string quoted(std::string_view text) { return cat({"\"", text, "\""}); }

inline std::string quoted_list(const std::vector<std::string_view>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Only index 0 goes without a separator: no texts give [], two give ["a","b"].
    out += i ? "," : "";
    out += quoted(texts[i]);
  }
  out += "]";
  return out;
}

inline std::string describe(GitStatusFilter filter) {
  switch (filter) {
    case GitStatusFilter::Modified: return "Modified";
    case GitStatusFilter::Untracked: return "Untracked";
    case GitStatusFilter::Staged: return "Staged";
    case GitStatusFilter::Unmodified: return "Unmodified";
  }
  // Reached only by a value that matches no case above. With no default label, compilers can warn
  // when an enumerator is left out.
  return "?";
}

inline std::string describe(const Constraint& c) {
  using C = Constraint;
  // The last else takes the alternative without a branch of its own, Not, and recurses into
  // inner(), so !*.rs prints as Not(Extension"rs"). A new alternative needs its own branch before
  // it.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, C::Extension>) return cat({"Extension", quoted(v.text)});
        else if constexpr (std::is_same_v<T, C::Glob>) return cat({"Glob", quoted(v.text)});
        else if constexpr (std::is_same_v<T, C::Parts>) return cat({"Parts", quoted_list(v.texts)});
        else if constexpr (std::is_same_v<T, C::Text>) return cat({"Text", quoted(v.text)});
        else if constexpr (std::is_same_v<T, C::Exclude>) return cat({"Exclude", quoted_list(v.texts)});
        else if constexpr (std::is_same_v<T, C::PathSegment>) return cat({"PathSegment", quoted(v.text)});
        else if constexpr (std::is_same_v<T, C::FilePath>) return cat({"FilePath", quoted(v.text)});
        else if constexpr (std::is_same_v<T, C::FileType>) return cat({"FileType", quoted(v.text)});
        else if constexpr (std::is_same_v<T, C::GitStatus>) return cat({"GitStatus:", describe(v.filter)});
        else return cat({"Not(", describe(v.inner()), ")"});
      },
      c.value);
}

// "-" stands for "no constraint: the token is text".
inline std::string describe(const std::optional<Constraint>& c) { return c ? describe(*c) : "-"; }

inline std::string describe(const FuzzyQuery& f) {
  if (const auto* parts = std::get_if<FuzzyQuery::Parts>(&f.value)) return cat({"Parts", quoted_list(parts->parts)});
  if (const auto* text = std::get_if<FuzzyQuery::Text>(&f.value)) return cat({"Text", quoted(text->text)});
  // An empty Text prints as Text"", so the two stay distinct.
  return "Empty";
}

inline std::string describe(const Location& l) {
  if (const auto* line = std::get_if<Location::Line>(&l.value)) return cat({"Line ", std::to_string(line->line)});
  if (const auto* p = std::get_if<Location::Position>(&l.value)) {
    return cat({"Position ", std::to_string(p->line), ",", std::to_string(p->col)});
  }
  // Line and Position are ruled out by now; std::get throws if the variant does not hold a Range.
  const auto& r = std::get<Location::Range>(l.value);
  return cat({"Range ", std::to_string(r.start.line), ",", std::to_string(r.start.col), "-",
              std::to_string(r.end.line), ",", std::to_string(r.end.col)});
}

inline std::string describe(const QuarnQuery& q) {
  std::string out = "[";
  for (std::size_t i = 0; i < q.constraints.size(); ++i) {
    out += i ? ", " : "";
    out += describe(q.constraints[i]);
  }
  out += "] ";
  out += describe(q.fuzzy_query);
  if (q.location) out += cat({" @", describe(*q.location)});
  return out;
}

}  // namespace quarn_query_parser::testing
