/*
 * Turns request values into page size, output mode and context, and carries a search from one page
 * to the next in a fixed byte layout. `decode` restores a position, `resumed_count` finds how many
 * leading matches it already covers, and `cut_page` drops such a count, trims the page and builds
 * the position that `encode` can pack. The count has to be taken before `cut_page`, which changes
 * the result in place.
 */
#include "quarn/mcp/tools/grep_paging.h"

#include <cmath>
#include <limits>

namespace quarn_mcp::tools::grep_paging {

namespace {

// Least significant byte first on any machine, mirrored by `get64`: 0x0102 is stored as 02 01 and
// six zeros.
void put64(CursorPosition& c, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) c[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get64(const CursorPosition& c, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(c[at + i]) << (8 * i);
  return v;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Rounds halves away from zero; values beyond the 64-bit range saturate.
std::uint64_t round_half_away(double v) {
  const double r = std::round(v);
  // As a double the literal is 2^64, the first value whose cast would be undefined. Callers rule
  // out negative and non-finite input.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

}  // namespace

CursorPosition encode(const GrepPosition& p) {
  CursorPosition c{};
  put64(c, 0, p.file_offset);
  put64(c, 8, p.skip);
  put64(c, 16, p.file_hash);
  c[24] = static_cast<std::uint8_t>(p.phase);
  c[25] = p.shown ? 1 : 0;
  c[26] = p.file_filter_dropped ? 1 : 0;
  return c;
}

GrepPosition decode(const CursorPosition& c) {
  GrepPosition p;
  p.file_offset = get64(c, 0);
  p.skip = get64(c, 8);
  p.file_hash = get64(c, 16);
  // A phase byte above 5 falls back to 0.
  p.phase = static_cast<GrepPhase>(c[24] <= 5 ? c[24] : 0);
  p.shown = c[25] != 0;
  p.file_filter_dropped = c[26] != 0;
  return p;
}

std::uint64_t page_size(const std::optional<double>& max_results, std::uint64_t fallback) {
  if (!max_results || !std::isfinite(*max_results) || *max_results <= 0) return fallback;
  // A value such as 0.4 rounds to 0 and is raised to 1, while 2.5 gives 3.
  const std::uint64_t n = round_half_away(*max_results);
  return std::min<std::uint64_t>(std::max<std::uint64_t>(n, 1), kMaxPageSize);
}

output::OutputMode output_mode(const std::optional<std::string>& text) {
  if (!text) return output::OutputMode::Content;
  if (*text == "files_with_matches") return output::OutputMode::FilesWithMatches;
  if (*text == "count") return output::OutputMode::Count;
  if (*text == "usage") return output::OutputMode::Usage;
  return output::OutputMode::Content;
}

std::optional<std::uint64_t> usable_context(const std::optional<double>& value) {
  // Zero passes here, unlike in `page_size`, so context can be switched off explicitly.
  if (!value || !std::isfinite(*value) || *value < 0) return std::nullopt;
  return std::min<std::uint64_t>(round_half_away(*value), kMaxContext);
}

ContextWindow context_window(const std::optional<double>& context, output::OutputMode mode) {
  const std::optional<std::uint64_t> c = usable_context(context);
  if (c) return {*c, *c, false};
  if (mode == output::OutputMode::Usage) return {1, 1, false};
  return {8, 16, true};
}

std::uint64_t resumed_count(const quarn_search::GrepResult& r, const GrepPosition& pos,
                            const quarn_search::FilePicker& picker) {
  if (r.matches.empty() || pos.skip == 0) return 0;
  const std::size_t first = r.matches.front().index;
  // If another file now comes first, the skip count does not apply to it and nothing is dropped.
  if (cursor::hash_entry(r.files, first, picker) != pos.file_hash) return 0;
  std::uint64_t count = 0;
  while (count < pos.skip && count < r.matches.size() && r.matches[count].index == first) ++count;
  return count;
}

CutPage cut_page(quarn_search::GrepResult& r, std::uint64_t page, std::uint64_t n, const GrepPosition& pos,
                 const quarn_search::FilePicker& picker) {
  GrepPosition next;
  next.phase = pos.phase;
  next.file_filter_dropped = pos.file_filter_dropped;
  const std::uint64_t m = r.matches.size();
  // `a` counts from the uncut front, so the trailing cut must come before the erase. With page 20,
  // `n` 3 and 40 matches, 3 to 22 stay; if the file of match 23 began at match 18, the next skip
  // is 5.
  const std::uint64_t a = saturating_add(page, n);
  if (a < m) {
    next.file_offset = r.next_file_offset != 0 ? r.next_file_offset - 1
                                               : (r.filtered_file_count != 0 ? r.filtered_file_count - 1 : 0);
    const std::size_t last_file = r.matches[a].index;
    std::uint64_t same = 0;
    while (same < a && r.matches[a - 1 - same].index == last_file) ++same;
    next.skip = same;
    next.file_hash = cursor::hash_entry(r.files, last_file, picker);
    r.matches.resize(a);
  } else {
    next.file_offset = r.next_file_offset;
  }
  r.matches.erase(r.matches.begin(), r.matches.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n, r.matches.size())));
  // Keep only the files the page still refers to, in order.
  std::vector<const quarn_search::FileItem*> files;
  // Matches in files 2, 2 and 4 become 0, 0 and 1. The hash above needs the old indexes, so it is
  // taken first.
  std::vector<std::size_t> renumber(r.files.size(), static_cast<std::size_t>(-1));
  for (quarn_search::GrepMatch& mt : r.matches) {
    if (renumber[mt.index] == static_cast<std::size_t>(-1)) {
      renumber[mt.index] = files.size();
      files.push_back(r.files[mt.index]);
    }
    mt.index = renumber[mt.index];
  }
  r.files = std::move(files);
  r.files_with_matches = r.files.size();
  next.shown = pos.shown || !r.matches.empty();
  CutPage out;
  if (next.file_offset != 0 || next.skip != 0) out.next = next;
  return out;
}

}  // namespace quarn_mcp::tools::grep_paging
