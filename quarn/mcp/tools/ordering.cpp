/*
 * Moves files that define the searched name to the front of a result. Each flagged match is
 * checked again against its line, and the file list, the match indices and the match order are
 * then rewritten together so that they still agree.
 */
#include "quarn/mcp/tools/ordering.h"

#include <algorithm>
#include <numeric>
#include <span>
#include <vector>

#include "quarn/core/definition/definition.h"

namespace quarn_mcp::tools::output {

namespace {

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool match_is_definition(const quarn_search::GrepMatch& match, const quarn_search::FileItem& file) {
  if (match.match_ranges.empty()) return false;
  const std::string_view line = match.line_content;
  if (line.size() > kMaxDefinitionLineBytes) return false;
  const std::uint8_t flags = file.load_flags();
  if (flags & (quarn_search::file_flags::kBinary | quarn_search::file_flags::kDeleted)) return false;
  const auto language = static_cast<quarn_search::LanguageId>(flags >> quarn_search::file_flags::kLanguageShift);
  for (const quarn_search::MatchRange& r : match.match_ranges) {
    if (r.start >= r.end || r.end > line.size()) continue;
    // A range inside a longer word does not count: "Foo" found in "FooBar" is skipped because the
    // byte after it is "B".
    if (r.start > 0 && word_byte(line[r.start - 1])) continue;
    if (r.end < line.size() && word_byte(line[r.end])) continue;
    if (quarn_search::is_definition(language, line, std::span<const quarn_search::MatchRange>(&r, 1), false))
      return true;
  }
  return false;
}

void order_definition_files_first(quarn_search::GrepResult& result) {
  const std::size_t n = result.files.size();
  std::vector<char> marked(n, 0);
  bool any = false;
  for (const quarn_search::GrepMatch& m : result.matches) {
    // The cheap tests come first, and a file already marked is not examined again.
    if (!m.is_definition || m.index >= n || marked[m.index]) continue;
    if (match_is_definition(m, *result.files[m.index])) {
      marked[m.index] = 1;
      any = true;
    }
  }
  if (!any) return;

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return marked[i] != 0; });
  std::vector<std::size_t> new_position(n);
  std::vector<const quarn_search::FileItem*> files(n);
  // `order` maps new to old and `new_position` old to new: with only the third of three files
  // marked they are {2,0,1} and {1,2,0}.
  for (std::size_t pos = 0; pos < n; ++pos) {
    new_position[order[pos]] = pos;
    files[pos] = result.files[order[pos]];
  }
  result.files = std::move(files);
  for (quarn_search::GrepMatch& m : result.matches)
    if (m.index < n) m.index = new_position[m.index];
  std::stable_partition(result.matches.begin(), result.matches.end(), [&](const quarn_search::GrepMatch& m) {
    // The indices are already new here, so `order` leads back to the old index that `marked` uses.
    return m.index < n && marked[order[m.index]] != 0;
  });
}

}  // namespace quarn_mcp::tools::output
