// The line matcher of plain-text grep: one literal, searched exactly (case-sensitive search) or with ASCII
// letters folded (case-insensitive search, the needle folded to lowercase once).
//
// Declares the newline as its terminator: a literal holding a line feed is still found whole (the worker's
// whole-file prefilter), but the searcher reports only the line where it starts.
// Immutable after construction; `find` is safe from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarn/core/grep/memmem.h"
#include "quarn/grep/matcher.h"

namespace quarn_search {

class LiteralMatcher {
 public:
  using Error = quarn_grep::NoError;

  static LiteralMatcher exact(std::string_view literal) { return LiteralMatcher(std::string(literal), false); }
  // The literal with "A".."Z" folded to "a".."z"; matches its letters in either case.
  static LiteralMatcher folded(std::string_view literal) {
    std::string needle(literal);
    for (char& c : needle)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    return LiteralMatcher(std::move(needle), true);
  }

  std::optional<quarn_grep::Match> find(std::string_view haystack) const {
    const std::optional<std::size_t> at =
        folded_ ? simd_string_utils::find(haystack, needle_) : simd_string_utils::find_exact(haystack, needle_);
    if (!at) return std::nullopt;
    return quarn_grep::Match{*at, *at + needle_.size()};
  }
  std::optional<quarn_grep::LineTerminator> declared_terminator() const { return quarn_grep::LineTerminator{}; }

  // The needle as searched (folded for the folded kind).
  std::string_view needle() const { return needle_; }
  bool is_folded() const { return folded_; }

 private:
  LiteralMatcher(std::string needle, bool folded) : needle_(std::move(needle)), folded_(folded) {}
  std::string needle_;
  bool folded_;
};

static_assert(quarn_grep::LineMatcher<LiteralMatcher>);

}  // namespace quarn_search
