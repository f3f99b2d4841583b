// Regular expressions of content grep, on RE2 (linear time: patterns come from outside).
//
// `GrepRegex::compile` builds a byte-oriented expression (each byte one character, so invalid UTF-8 never
// blocks a match) with `^` and `$` matching at line boundaries and ASCII-only classes. Case-insensitive
// matching is RE2's: it also pairs Latin-1 letters (bytes 0xC0..0xDE with 0xE0..0xFE), so for UTF-8 text
// it can, rarely, pair bytes that are not letters there. Compiled programs are capped at `kMaxMemory`
// bytes; a pattern over the cap fails to compile with RE2's error text.
//
// `RegexLineMatcher` is the line matcher of regex grep: with `multi_line` off it declares the newline and
// never reports a match that crosses a line end (it searches again line by line), and starts the engine
// at the first line holding a piece every match needs when the expression cannot match a line feed
// (`earliest_line`); with `multi_line` on it declares no terminator, and the searcher groups multi-line
// matches.
//
// Thread safety: a compiled expression is immutable and shared by the workers of one search.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/grep/matcher.h"

namespace re2 {
class RE2;
class FilteredRE2;
}

namespace quarn_search {

class GrepRegex {
 public:
  static constexpr std::int64_t kMaxMemory = 64 << 20;

  // The compiled expression, or RE2's error text for the pattern as given.
  static std::expected<GrepRegex, std::string> compile(std::string_view pattern, bool case_insensitive);

  GrepRegex(GrepRegex&&) noexcept;
  GrepRegex& operator=(GrepRegex&&) noexcept;
  ~GrepRegex();

  // False when the text cannot hold a match: it lacks the literal pieces every match must contain (as RE2's
  // prefilter derives them, looked for ASCII case-insensitively). True whenever that is not known, e.g.
  // for an expression without such pieces, with more than 16 of them, or with a piece holding a byte of
  // 0x80 or above (whose other Latin-1 case this search would not see).
  bool may_match(std::string_view text) const;

  // Where in `text` the first match can begin at the earliest: the start of the first line holding a piece
  // every match contains, when the expression cannot match a line feed (so each match lies within a line
  // holding that piece); 0 when that is not known; none when no such line exists (no match at all).
  std::optional<std::size_t> earliest_line(std::string_view text) const;

  // The leftmost-first match in text[from..], with the bytes before `from` seen as context (for `^`, `\b`).
  std::optional<quarn_grep::Match> find_at(std::string_view text, std::size_t from) const;

  // Calls f(Match) for each successive non-overlapping match of `text`, leftmost-first. An empty match
  // right after the previous match is skipped, and the search moves one byte past an empty match.
  template <typename F>
  void for_each_match(std::string_view text, F&& f) const {
    std::size_t pos = 0;
    std::optional<std::size_t> last_end;
    while (pos <= text.size()) {
      const std::optional<quarn_grep::Match> m = find_at(text, pos);
      if (!m) return;
      if (m->start == m->end && last_end && m->start == *last_end) {
        pos = m->end + 1;
        continue;
      }
      f(*m);
      last_end = m->end;
      pos = m->end > m->start ? m->end : m->end + 1;
    }
  }

 private:
  explicit GrepRegex(std::unique_ptr<re2::RE2> re);
  std::unique_ptr<re2::RE2> re_;
  std::unique_ptr<re2::FilteredRE2> prefilter_;  // none: every text may match
  std::vector<std::string> atoms_;               // the prefilter's pieces, lowercase
  std::string line_piece_;                       // a piece every match holds, when no match spans lines
};

class RegexLineMatcher {
 public:
  using Error = quarn_grep::NoError;
  RegexLineMatcher(const GrepRegex& regex, bool multi_line) : regex_(&regex), multi_line_(multi_line) {}

  std::optional<quarn_grep::Match> find(std::string_view haystack) const;
  std::optional<quarn_grep::LineTerminator> declared_terminator() const {
    if (multi_line_) return std::nullopt;
    return quarn_grep::LineTerminator{};
  }

 private:
  const GrepRegex* regex_;
  bool multi_line_;
};

static_assert(quarn_grep::LineMatcher<RegexLineMatcher>);

}  // namespace quarn_search
