/*
 * Decides from a token's characters alone whether it is a glob or looks like a file path. The
 * rules are layered: the agent rule first asks the plain grep rule, which looks for a brace group
 * only when a wildcard token has no '/'. File, directory and mixed search take a token with any
 * wildcard as a glob.
 */
#include "quarn/query-parser/config.h"

#include "quarn/query-parser/wildcard.h"

namespace quarn_query_parser {
namespace config {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool has_brace_group(std::string_view token) {
  const auto open = token.find('{');
  if (open == std::string_view::npos) {
    return false;
  }
  // Taking the last '}' lets a nested group count whole: "{a,{b,c}}" is checked as "a,{b,c}".
  const auto close = token.rfind('}');
  // In "}a,b{" nothing closes the '{'; without this test the length computed below would wrap
  // around.
  if (close == std::string_view::npos || close < open) {
    return false;
  }
  const auto inside = token.substr(open + 1, close - open - 1);
  bool comma = false;
  bool letter = false;
  for (char c : inside) {
    comma = comma || c == ',';
    letter = letter || is_ascii_letter(c);
  }
  return comma && letter;
}

}  // namespace

bool grep_glob_rule(std::string_view token) noexcept {
  if (!has_wildcards(token)) {
    return false;
  }
  return token.find('/') != std::string_view::npos || has_brace_group(token);
}

bool agent_grep_glob_rule(std::string_view token) noexcept {
  if (grep_glob_rule(token)) {
    return true;
  }
  // The size test refuses "*", whose first and last byte are the same one, and "**", which has no
  // word.
  return token.size() >= 3 && token.front() == '*' && token.back() == '*' &&
         token.substr(1, token.size() - 2).find('*') == std::string_view::npos && has_wildcards(token);
}

bool has_file_path_shape(std::string_view token) noexcept {
  const auto slash = token.rfind('/');
  const auto name = slash == std::string_view::npos ? token : token.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return false;
  }
  const auto extension = name.substr(dot + 1);
  // The empty test must come first, because front() on an empty view is undefined.
  if (extension.empty() || extension.size() > 10 || !is_ascii_letter(extension.front())) {
    return false;
  }
  for (char c : extension) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace config

bool FileSearchConfig::is_glob_pattern(std::string_view token) const noexcept {
  return has_wildcards(token);
}

bool DirSearchConfig::is_glob_pattern(std::string_view token) const noexcept {
  return has_wildcards(token);
}

bool MixedSearchConfig::is_glob_pattern(std::string_view token) const noexcept {
  return has_wildcards(token);
}

}  // namespace quarn_query_parser
