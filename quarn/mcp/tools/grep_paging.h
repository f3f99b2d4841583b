// What the grep and multi_grep bodies share: the position a grep cursor stores, the argument rules (page
// size, output mode, context), the resume inside a file that an earlier page cut, and the page cut.
//
// Position (`GrepPosition`, 32 bytes in a cursor: file offset, skip and file hash little-endian, then the
// phase byte and the two flags): where the next page starts in the candidate order, how many matches of
// the file there an earlier page showed, and that file's path hash (cursor::hash_entry) to recognise it.
//
// Page cut: the search asks for skip + page size + 1 matches; with M matches, n already shown and
// a = page size + n: when a < M the page is full, the next page starts at the file of the first match not
// shown (the next file offset minus one, or the candidate count minus one when there is none) and skips
// the matches of that file among the first a; otherwise the next page starts at the next file offset.
// The first n matches are dropped. The next position exists when its offset or skip is not zero.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quarn/core/grep/types.h"
#include "quarn/mcp/tools/cursor_store.h"
#include "quarn/mcp/tools/grep_output.h"

namespace quarn_search {
class FilePicker;
}

namespace quarn_mcp::tools::grep_paging {

enum class GrepPhase : std::uint8_t {
  Normal = 0,
  Broadened = 1,
  Definitions = 2,
  OtherMatches = 3,
  ApproximateDefinitions = 4,
  ApproximateMatches = 5,
};

struct GrepPosition {
  std::uint64_t file_offset = 0;
  std::uint64_t skip = 0;
  std::uint64_t file_hash = 0;
  GrepPhase phase = GrepPhase::Normal;
  bool shown = false;
  bool file_filter_dropped = false;
  friend bool operator==(const GrepPosition&, const GrepPosition&) = default;
};

CursorPosition encode(const GrepPosition& p);
GrepPosition decode(const CursorPosition& c);

inline constexpr std::uint64_t kMaxPageSize = 200;
inline constexpr std::uint64_t kMaxContext = 100;
inline constexpr std::uint64_t kMaxFileSize = 10485760;

// Positive finite values rounded halves away from zero, 0 becoming 1, at most 200; otherwise `fallback`.
std::uint64_t page_size(const std::optional<double>& max_results, std::uint64_t fallback);
// "files_with_matches", "count", "usage" byte for byte; anything else is the content layout.
output::OutputMode output_mode(const std::optional<std::string>& text);
// A finite, non-negative value rounded halves away from zero and capped at 100; none otherwise.
std::optional<std::uint64_t> usable_context(const std::optional<double>& value);

struct ContextWindow {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool automatic = false;
};
// The window of a call with only "context" (multi_grep): usage 1/1 without a usable value; other modes
// 8 before and 16 after, automatic.
ContextWindow context_window(const std::optional<double>& context, output::OutputMode mode);

// The leading matches of the result that lie in the file the position names (at most `skip`), or 0.
std::uint64_t resumed_count(const quarn_search::GrepResult& r, const GrepPosition& pos,
                            const quarn_search::FilePicker& picker);

struct CutPage {
  std::optional<GrepPosition> next;
};
// Cuts `r` to this page (see the header comment); `n` is the resumed count.
CutPage cut_page(quarn_search::GrepResult& r, std::uint64_t page, std::uint64_t n, const GrepPosition& pos,
                 const quarn_search::FilePicker& picker);

}  // namespace quarn_mcp::tools::grep_paging
