// The records that cross the boundary of content grep: the options of one call, the mode, one reported
// line and the result of one call. The driver, the workers and the sinks fill them; the search tools and
// the service protocol read them with the same field names.
//
// Thread safety: plain values. A `GrepResult` borrows the index's file entries: it must not outlive the
// read access to the index under which it was made.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn/core/definition/match_range.h"
#include "quarn/core/index/items.h"

namespace quarn_search {

enum class GrepMode : std::uint8_t {
  PlainText = 0,  // a literal text; a backslash followed by n stands for a line feed
  Regex = 1,      // a regular expression over bytes; falls back to plain text when it does not compile
  Fuzzy = 2,      // every line fuzzy-matched against the pattern (any value above 2 acts the same)
};

struct GrepSearchOptions {
  std::string scope_path;                 // directory prefix relative to the base; empty: whole index
  std::uint64_t max_file_size = 0;        // larger files are not searched
  std::size_t max_matches_per_file = 0;   // 0: no limit
  std::size_t file_offset = 0;            // candidate position where this page starts
  std::size_t page_size = 0;              // matches after which the page is complete
  std::uint64_t time_budget_ms = 0;       // 0: no budget
  std::size_t before_context = 0;
  std::size_t after_context = 0;
  std::shared_ptr<std::atomic<bool>> abort;  // absent: the index's shared stop flag
  bool smart_case = true;
  bool enforce_time_budget = false;
  bool trim_whitespace = false;
  bool exclude_frecency = false;
  GrepMode mode = GrepMode::PlainText;
  std::uint8_t case_override = 255;  // 255: by smart_case; 0 smart; 1 sensitive; 2..254 insensitive
  std::uint8_t definition_mode = 0;  // 0 none; 1 mark; 2 only definitions; 3 no definitions; other: 1
};

// The byte ranges of one record: up to four are held inline, more spill to the heap.
class MatchRanges {
 public:
  static constexpr std::size_t kInline = 4;
  MatchRanges() = default;
  MatchRanges(std::initializer_list<MatchRange> ranges) {
    for (const MatchRange& r : ranges) push_back(r);
  }

  void push_back(MatchRange r) {
    if (heap_.empty() && size_ < kInline) {
      inline_[size_++] = r;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
    heap_.push_back(r);
    ++size_;
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool spilled() const noexcept { return !heap_.empty(); }
  MatchRange* begin() noexcept { return spilled() ? heap_.data() : inline_; }
  MatchRange* end() noexcept { return begin() + size_; }
  const MatchRange* begin() const noexcept { return spilled() ? heap_.data() : inline_; }
  const MatchRange* end() const noexcept { return begin() + size_; }
  const MatchRange& operator[](std::size_t i) const noexcept { return begin()[i]; }
  MatchRange& operator[](std::size_t i) noexcept { return begin()[i]; }
  friend bool operator==(const MatchRanges& a, const MatchRanges& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  MatchRange inline_[kInline]{};
  std::size_t size_ = 0;
  std::vector<MatchRange> heap_;
};

struct GrepMatch {
  std::size_t index = 0;           // position of the file in GrepResult::files (0 while a worker collects)
  std::uint64_t line_number = 0;   // 1-based
  std::size_t col = 0;             // byte column of the first match in line_content
  std::uint64_t byte_offset = 0;   // file offset of the line's first byte
  std::string line_content;        // without line end, cut to 512 bytes, lossy UTF-8
  MatchRanges match_ranges;        // byte ranges within line_content
  std::optional<std::uint16_t> fuzzy_score;  // fuzzy mode only
  bool is_definition = false;
  std::vector<std::string> context_before;  // oldest first
  std::vector<std::string> context_after;   // in file order

  // Removes leading Unicode white space from the line (shifting col and ranges down, never below 0) and
  // from every context line.
  void trim_leading_whitespace();
};

struct GrepResult {
  std::vector<GrepMatch> matches;
  std::vector<const FileItem*> files;
  std::optional<std::string> regex_fallback_error;
  std::size_t total_files_searched = 0;
  std::size_t total_files = 0;
  std::size_t filtered_file_count = 0;
  std::size_t files_with_matches = 0;
  std::size_t next_file_offset = 0;
  bool raw_query_rerun = false;
};

}  // namespace quarn_search
