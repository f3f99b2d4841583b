// The multi-literal automaton of several-pattern grep: an Aho-Corasick automaton compiled to a full
// transition table over byte classes, with standard match semantics and optional ASCII case folding.
//
// Standard semantics: a search reports the match the automaton detects first, that is the match with the
// earliest end; of the patterns ending there, the longest (pattern ids break remaining ties: the lower
// wins). Successive searches of one text start at the previous match's end, so matches never overlap.
// An empty pattern matches at the search start.
// With `ascii_case_insensitive`, "A".."Z" and "a".."z" are the same byte for patterns and text; no other
// byte is folded.
//
// Memory: states x byte classes x 4 bytes, where the classes are the distinct pattern bytes plus one.
// Immutable after `build`; searches keep their state on the stack and may run from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/grep/matcher.h"

namespace quarn_search {

class AhoCorasick {
 public:
  struct Found {
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint32_t pattern = 0;  // index in the build list
    friend bool operator==(const Found&, const Found&) = default;
  };

  static AhoCorasick build(std::span<const std::string> patterns, bool ascii_case_insensitive);

  // The first match of text[from..] (offsets into `text`), or none.
  std::optional<Found> find(std::string_view text, std::size_t from = 0) const noexcept;

 private:
  static constexpr std::uint32_t kNoMatch = 0xFFFFFFFFu;
  // The first haystack position >= i whose byte can begin a pattern (n when none).
  std::size_t skip_to_start(const std::uint8_t* h, std::size_t i, std::size_t n) const noexcept;

  std::uint16_t classes_[256] = {};
  std::uint32_t class_count_ = 1;
  std::vector<std::uint32_t> delta_;        // state * class_count_ + class -> state
  std::vector<std::uint32_t> match_len_;    // per state: length of the pattern reported there, or kNoMatch
  std::vector<std::uint32_t> match_id_;     // per state: that pattern's id
  std::uint8_t start_bytes_[4] = {};        // haystack bytes that leave the root, when at most 4
  std::size_t start_byte_count_ = 0;        // 0: no prefilter
  std::size_t pattern_count_ = 0;
};

// The automaton as the line matcher of several-pattern grep; declares the newline.
class AhoCorasickLineMatcher {
 public:
  using Error = quarn_grep::NoError;
  explicit AhoCorasickLineMatcher(const AhoCorasick& automaton) : automaton_(&automaton) {}
  std::optional<quarn_grep::Match> find(std::string_view haystack) const {
    const auto f = automaton_->find(haystack);
    if (!f) return std::nullopt;
    return quarn_grep::Match{f->start, f->end};
  }
  std::optional<quarn_grep::LineTerminator> declared_terminator() const { return quarn_grep::LineTerminator{}; }

 private:
  const AhoCorasick* automaton_;
};

static_assert(quarn_grep::LineMatcher<AhoCorasickLineMatcher>);

}  // namespace quarn_search
