/*
 * Splits a search query into constraints, fuzzy text and, where the configuration takes one, a
 * trailing location. A query without inner white space has its own short path; otherwise each
 * token goes through parse_token, which hands those beginning with '!' to parse_negation, and
 * tokens that give no constraint become text parts. The location is read last, from the last part
 * left once the constraints are taken out. The texts inside the constraints are views, so the
 * query string must outlive them.
 */
#include "quarn/query-parser/parser.h"

#include <utility>

#include "common/utf8/utf8.h"
#include "quarn/query-parser/location.h"
#include "quarn/query-parser/unicode.h"
#include "quarn/query-parser/wildcard.h"

// gcc 12 at -O1 with sanitizers takes the inactive vector alternatives of a Constraint that is moved
// into an optional for maybe uninitialized; the variant only ever moves its active alternative.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace quarn_query_parser::parser {
namespace {

bool is_git_status_prefix(std::string_view prefix) {
  return prefix == "g" || prefix == "st" || prefix == "git" || prefix == "status";
}

// A text of slashes only gives an empty view.
std::string_view trim_trailing_slashes(std::string_view text) {
  const auto last = text.find_last_not_of('/');
  return last == std::string_view::npos ? text.substr(0, 0) : text.substr(0, last + 1);
}

Constraint negate(Constraint inner) { return Constraint{Constraint::Not{std::move(inner)}}; }

// "!" + r where nothing more specific applies: a negated plain text, but only when it is long enough
// and holds a letter or digit, so that "!!" or "!ab" typed as search text stay text.
std::optional<Constraint> negated_text(std::string_view token, std::string_view rest) {
  // The size is in bytes and includes the '!', so "!abc" just passes.
  if (token.size() >= 4 && unicode::contains_alphanumeric(rest)) {
    return negate(Constraint{Constraint::Text{rest}});
  }
  return std::nullopt;
}

// Tests the text after the '!' much as parse_token tests a whole token, but what fits no specific
// kind may still become a negated Text. The token must not be empty, because substr(1) would
// throw.
template <ParserConfig C>
std::optional<Constraint> parse_negation(std::string_view token, const C& config) {
  const std::string_view rest = token.substr(1);
  if (rest.empty()) {
    return std::nullopt;
  }
  // A backslash switches off the special readings: "!\*.rs" negates the plain text "\*.rs", with
  // the backslash kept.
  if (rest.size() > 1 && rest.front() == '\\') {
    return negated_text(token, rest);
  }
  if (C::takes_extensions && rest.front() == '*') {
    // "!*.rs" negates the extension "rs". In "!*.r*" the rest has a wildcard, so the glob test
    // decides: file search negates a Glob, while GrepConfig refuses it and negates the Text
    // "*.r*".
    if (rest.size() >= 3 && rest.starts_with("*.") && !has_wildcards(rest.substr(2))) {
      return negate(Constraint{Constraint::Extension{rest.substr(2)}});
    }
    if (config.is_glob_pattern(rest)) {
      return negate(Constraint{Constraint::Glob{rest}});
    }
    return negated_text(token, rest);
  }
  if (C::takes_path_segments && (rest.front() == '/' || rest.back() == '/')) {
    if (rest.size() == 1) {
      return std::nullopt;
    }
    std::string_view segment = rest;
    if (segment.front() == '/') {
      const auto first = segment.find_first_not_of('/');
      segment = first == std::string_view::npos ? segment.substr(0, 0) : segment.substr(first);
    }
    segment = trim_trailing_slashes(segment);
    if (!segment.empty()) {
      return negate(Constraint{Constraint::PathSegment{segment}});
    }
    // Only slashes get here, as in "!///"; they hold no letter or digit, so the result is no
    // constraint.
    return negated_text(token, rest);
  }
  // Globs are tested before prefixes, so in file search "!type:*" negates the Glob "type:*" and
  // not a file type.
  if (config.is_glob_pattern(rest)) {
    return negate(Constraint{Constraint::Glob{rest}});
  }
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    const auto prefix = rest.substr(0, colon);
    const auto value = rest.substr(colon + 1);
    if (C::takes_git_status && is_git_status_prefix(prefix)) {
      if (auto status = constraints::parse_git_status(value)) {
        return negate(std::move(*status));
      }
      // An unknown status word is not lost: "!git:foo" negates the plain text "git:foo".
      return negated_text(token, rest);
    }
    if (C::takes_file_types && prefix == "type") {
      return negate(Constraint{Constraint::FileType{value}});
    }
  }
  if (C::takes_file_path_shape && !has_wildcards(rest) && config::has_file_path_shape(rest)) {
    return negate(Constraint{Constraint::FilePath{rest}});
  }
  return negated_text(token, rest);
}

// Tells which kinds parse_query turns back into search text when they are the whole query, so that
// "src/" typed alone is searched for instead of only filtering.
bool is_relocatable(const Constraint& constraint) {
  return std::holds_alternative<Constraint::PathSegment>(constraint.value) ||
         std::holds_alternative<Constraint::FilePath>(constraint.value);
}

// Walks the text once just to count. Each token ends up in at most one of parse_query's two lists
// during its loop, so the count is enough capacity for either.
std::size_t count_tokens(std::string_view text) {
  unicode::TokenSplitter splitter(text);
  std::size_t count = 0;
  for (std::string_view token; splitter.next(token);) {
    ++count;
  }
  return count;
}

}  // namespace

// The first test that fits decides the kind, so the order of the tests is part of the rules. No
// result means that the token is ordinary text. The empty test also protects the front() and
// back() calls below.
template <ParserConfig C>
std::optional<Constraint> parse_token(std::string_view token, const C& config) {
  if (token.empty() || (token.size() > 1 && token.front() == '\\')) {
    return std::nullopt;
  }
  if (token.front() == '!') {
    return parse_negation(token, config);
  }
  if (C::takes_extensions && token.front() == '*') {
    // These must be refused before the glob test, which in file search accepts any wildcard and
    // would make "*" a constraint.
    if (token == "*" || token == "*.") {
      return std::nullopt;
    }
    if (token.size() > 2 && token.starts_with("*.") && !has_wildcards(token.substr(2))) {
      return Constraint{Constraint::Extension{token.substr(2)}};
    }
    if (config.is_glob_pattern(token)) {
      return Constraint{Constraint::Glob{token}};
    }
    return std::nullopt;
  }
  // This comes before the glob test, so a token with a '/' at either end becomes a PathSegment
  // where segments are taken. Mixed search skips the block, and "src/" stays text there.
  if (C::takes_path_segments) {
    if (token.front() == '/') {
      return constraints::trim_path_segment(token);
    }
    if (token.back() == '/') {
      const auto segment = trim_trailing_slashes(token);
      if (segment.empty()) {
        return std::nullopt;
      }
      return Constraint{Constraint::PathSegment{segment}};
    }
  }
  if (C::takes_file_path_shape && !has_wildcards(token) && config::has_file_path_shape(token)) {
    return Constraint{Constraint::FilePath{token}};
  }
  if (config.is_glob_pattern(token)) {
    return Constraint{Constraint::Glob{token}};
  }
  const auto colon = token.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto prefix = token.substr(0, colon);
  const auto value = token.substr(colon + 1);
  // A git prefix settles the matter: with an unknown word, as in "git:foo", the token is text.
  if (C::takes_git_status && is_git_status_prefix(prefix)) {
    return constraints::parse_git_status(value);
  }
  if (C::takes_file_types && prefix == "type") {
    return Constraint{Constraint::FileType{value}};
  }
  return std::nullopt;
}

template <ParserConfig C>
QuarnQuery parse_query(const C& config, std::string_view query) {
  QuarnQuery result;
  result.raw_query = query;
  const std::string_view trimmed = common::utf8::trim_white_space(query);

  // An empty query also takes this path: it gives no constraint and no location, and the fuzzy
  // query is left as constructed.
  if (!unicode::contains_white_space(trimmed)) {
    auto constraint = parse_token(trimmed, config);
    if (constraint && !is_relocatable(*constraint)) {
      result.constraints.push_back(std::move(*constraint));
      return result;
    }
    if constexpr (C::takes_location) {
      const auto parsed = location::parse_location(trimmed);
      if (parsed.location) {
        result.fuzzy_query.value = FuzzyQuery::Text{parsed.path};
        result.location = parsed.location;
        return result;
      }
    }
    if (!trimmed.empty()) {
      result.fuzzy_query.value = FuzzyQuery::Text{trimmed};
    }
    return result;
  }

  // Both lists are sized once from the token count so that parsing allocates each at most once.
  const std::size_t token_count = count_tokens(trimmed);
  std::vector<std::string_view> parts;
  std::optional<std::size_t> file_path_at;  // the first FilePath's position in `constraints`
  std::string_view file_path_text;

  unicode::TokenSplitter splitter(trimmed);
  for (std::string_view token; splitter.next(token);) {
    auto constraint = parse_token(token, config);
    if (!constraint) {
      // Reserving at the first push means that a list which stays empty allocates nothing.
      if (parts.empty()) {
        parts.reserve(token_count);
      }
      parts.push_back(token);
      continue;
    }
    if (std::holds_alternative<Constraint::FilePath>(constraint->value)) {
      // Only the first file path becomes a constraint. With AiGrepConfig "a.rs b.rs" searches for
      // the text "b.rs" in files restricted by "a.rs".
      if (file_path_at) {
        if (parts.empty()) {
          parts.reserve(token_count);
        }
        parts.push_back(token);
        continue;
      }
      // Taken before the push below, so it is the index the constraint will get; later pushes only
      // append and keep it valid.
      file_path_at = result.constraints.size();
      file_path_text = token;
    }
    if (result.constraints.empty()) {
      result.constraints.reserve(token_count);
    }
    result.constraints.push_back(std::move(*constraint));
  }

  // A query of file paths and other constraints only searches for its first file path.
  if (parts.empty() && file_path_at) {
    // With AiGrepConfig "main.rs *.ts" ends as the text "main.rs" and the extension "ts".
    result.constraints.erase(result.constraints.begin() + static_cast<std::ptrdiff_t>(*file_path_at));
    parts.push_back(file_path_text);
  }

  if constexpr (C::takes_location) {
    if (!parts.empty()) {
      // Constraints are already out of the list, so in file search "main.rs:12 git:m" still finds
      // its location although it is not the last token typed.
      const auto parsed = location::parse_location(parts.back());
      if (parsed.location) {
        parts.back() = parsed.path;
        result.location = parsed.location;
      }
    }
  }

  if (parts.size() == 1) {
    if (!parts.front().empty()) {
      result.fuzzy_query.value = FuzzyQuery::Text{parts.front()};
    }
  } else if (parts.size() > 1) {
    bool any_text = false;
    for (auto part : parts) {
      any_text = any_text || !part.empty();
    }
    if (any_text) {
      result.fuzzy_query.value = FuzzyQuery::Parts{std::move(parts)};
    }
  }
  return result;
}

// Reads a constraint list by the agent grep rules. Tokens that give no constraint are dropped, and
// unlike in parse_query every file path is kept as a constraint, even when there are several or it
// stands alone.
std::vector<Constraint> parse_constraints(std::string_view query) {
  const AiGrepConfig config;
  std::vector<Constraint> result;
  unicode::TokenSplitter splitter(query);
  for (std::string_view token; splitter.next(token);) {
    if (auto constraint = parse_token(token, config)) {
      result.push_back(std::move(*constraint));
    }
  }
  return result;
}

// The template bodies are in this source file, so other sources can link only against the
// configurations instantiated here; a new configuration needs its own line below.
#define QUARN_QUERY_PARSER_INSTANTIATE(Config)                                                   \
  template std::optional<Constraint> parse_token<Config>(std::string_view, const Config&); \
  template QuarnQuery parse_query<Config>(const Config&, std::string_view);

QUARN_QUERY_PARSER_INSTANTIATE(GrepConfig)
QUARN_QUERY_PARSER_INSTANTIATE(AiGrepConfig)
QUARN_QUERY_PARSER_INSTANTIATE(FileSearchConfig)
QUARN_QUERY_PARSER_INSTANTIATE(DirSearchConfig)
QUARN_QUERY_PARSER_INSTANTIATE(MixedSearchConfig)

#undef QUARN_QUERY_PARSER_INSTANTIATE

}  // namespace quarn_query_parser::parser
