/*
 * Turns wildcard-free alternatives of a glob union into literal paths kept in two hash sets, so
 * testing a path costs at most one look-up plus one per slash in it, not one match per
 * alternative. An alternative that is not plain is refused and leaves both sets untouched. A
 * separate splitter cuts a single brace group into pieces that can be offered one by one.
 */
#include "quarn/core/glob/plain_paths.h"

#include "common/utf8/utf8.h"

namespace quarn_search::glob {

namespace {

// Bytes from 0x80 up fail whether char is signed or not: as negatives they miss the lower bound,
// as large values the upper.
bool printable_ascii(char c) { return c >= 0x20 && c < 0x7f; }

// The path a wildcard-free alternative stands for, or nothing.
std::optional<std::string> plain_text(std::string_view alt) {
  std::string out;
  out.reserve(alt.size());
  for (std::size_t i = 0; i < alt.size();) {
    const char c = alt[i];
    switch (c) {
      case '*': case '?': case '{': case '}': case ',':
        return std::nullopt;
      case '\\': {
        if (i + 1 >= alt.size()) return std::nullopt;
        const char e = alt[i + 1];
        if (!printable_ascii(e) || e == '/') return std::nullopt;
        out.push_back(e);
        i += 2;
        break;
      }
      case '[': {
        // The bracket must close right after one member, so "[]]" yields "]" while "[ab]" is
        // refused.
        if (i + 2 >= alt.size() || alt[i + 2] != ']') return std::nullopt;
        const char e = alt[i + 1];
        if (!printable_ascii(e) || e == '/' || e == '!' || e == '^' || e == '\\') return std::nullopt;
        out.push_back(e);
        i += 3;
        break;
      }
      default:
        out.push_back(c);
        ++i;
    }
  }
  if (!common::utf8::is_valid(out)) return std::nullopt;
  return out;
}

}  // namespace

bool PlainPaths::add(std::string_view alternative) {
  // The suffix is cut off first because its stars would make plain_text refuse the whole
  // alternative.
  if (alternative.ends_with("/**")) {
    if (auto dir = plain_text(alternative.substr(0, alternative.size() - 3))) {
      below_.insert(std::move(*dir));
      return true;
    }
    return false;
  }
  auto path = plain_text(alternative);
  if (!path) return false;
  exact_.insert(std::move(*path));
  return true;
}

bool PlainPaths::matches(std::string_view path) const {
  if (exact_.contains(path)) return true;
  if (below_.empty()) return false;
  for (std::size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1))
    if (below_.contains(path.substr(0, i))) return true;
  return false;
}

std::optional<std::vector<std::string_view>> top_level_alternatives(std::string_view p) {
  if (p.size() < 2 || p.front() != '{') return std::nullopt;
  std::vector<std::string_view> out;
  std::size_t depth = 1;
  std::size_t start = 1;
  std::size_t pos = 1;
  while (pos < p.size()) {
    const char c = p[pos];
    if (c == '\\') {
      if (pos + 1 >= p.size()) return std::nullopt;
      pos += 2;
    } else if (c == '[') {
      // A class: an optional negation, a leading "]" that is a member, escapes inside.
      std::size_t i = pos + 1;
      if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
      if (i < p.size() && p[i] == ']') ++i;
      while (i < p.size() && p[i] != ']') {
        if (p[i] == '\\') {
          if (i + 1 >= p.size()) break;
          ++i;
        }
        ++i;
      }
      if (i >= p.size()) return std::nullopt;
      pos = i + 1;
    } else if (c == '{') {
      ++depth;
      ++pos;
    } else if (c == ',' && depth == 1) {
      out.push_back(p.substr(start, pos - start));
      start = ++pos;
    } else if (c == '}') {
      if (--depth == 0) {
        // The group must close on the last byte: "{a,b}.rs" reaches depth 0 at offset 4 of 8, so
        // it is not one group.
        if (pos + 1 != p.size()) return std::nullopt;
        out.push_back(p.substr(start, pos - start));
        return out;
      }
      ++pos;
    } else {
      ++pos;
    }
  }
  return std::nullopt;
}

}  // namespace quarn_search::glob
