/*
 * Renders one page of matches as text: each layout builds a list of lines or blocks, adds the
 * cursor line last and joins them with newlines. `render_grep_results` cuts the page to its limit
 * and lets the output mode choose between the count list, the file list and the content layouts.
 * Content and usage take the context window when context was requested or a small page without
 * definitions fits, and the plain layout otherwise. `GrepMatch::index` ties a match to its entry
 * in the file list, so both must come from the same result.
 */
#include "quarn/mcp/tools/grep_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/utf8/utf8.h"
#include "quarn/core/definition/import_line.h"
#include "quarn/mcp/tools/ordering.h"
#include "quarn/mcp/tools/scope.h"

namespace quarn_mcp::tools::output {

namespace {

using quarn_search::FileItem;
using quarn_search::GrepMatch;
using quarn_search::MatchRange;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Decodes forwards and remembers where the last character that is not white space ended, so a
// multi-byte space goes as a whole. A byte that does not decode counts as text.
std::string_view trim_trailing_white_space(std::string_view text) {
  std::size_t keep = 0;
  for (std::size_t i = 0; i < text.size();) {
    const common::utf8::Decoded d = common::utf8::decode_at(text, i);
    i += d.length;
    if (!(d.valid && common::utf8::is_white_space(d.code_point))) keep = i;
  }
  return text.substr(0, keep);
}

bool is_blank(std::string_view line) { return common::utf8::trim_white_space(line).empty(); }

std::span<const MatchRange> ranges_of(const GrepMatch& m) {
  return {m.match_ranges.begin(), m.match_ranges.size()};
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The leading newline, added to the one from `join`, makes the empty line before the cursor.
void add_cursor_line(std::vector<std::string>& lines, const std::optional<CursorPosition>& next,
                     CursorStore& cursors) {
  if (!next) return;
  if (auto id = cursors.insert(*next)) lines.push_back("\ncursor: " + *id);
}

const FileItem& file_of(std::span<const FileItem* const> files, const GrepMatch& m) { return *files[m.index]; }

}  // namespace

DisplayPath display_in_scope(const quarn_search::FilePicker& picker, std::string_view scope_prefix) {
  return [&picker, scope_prefix](const FileItem& item) { return scope::result_in_scope(item, picker, scope_prefix); };
}

// `limit` counts bytes without the ellipses, and moving to character boundaries can add a few
// more. With limit 180 and a first range of 100 to 110 in a 400-byte line, 170 bytes are left: 56
// go before and 114 after, so bytes 44 to 224 are kept. A match wider than the limit is kept
// whole.
std::string truncate_line(std::string_view text, std::span<const MatchRange> ranges, std::size_t limit) {
  text = trim_trailing_white_space(text);
  if (text.empty()) return {};
  if (text.size() <= limit) return std::string(text);
  if (ranges.empty()) {
    std::size_t cut = limit;
    while (cut < text.size() && is_continuation(text[cut])) ++cut;
    return std::string(text.substr(0, cut)) + std::string(kEllipsis);
  }
  const std::size_t s = ranges[0].start, e = ranges[0].end;
  const std::size_t w = e >= s ? e - s : 0;
  const std::size_t rest = w > limit ? 0 : limit - w;
  const std::size_t before = rest / 3;
  // Room not used on the left is not given to the right: a range of 10 to 20 under limit 180
  // starts the window at 0 and ends it at 134.
  std::size_t start = before > s ? 0 : s - before;
  // The range may lie in the white space trimmed above, where indexing would run past the end.
  if (start >= text.size()) {
    start = text.size();
  } else {
    while (start > 0 && is_continuation(text[start])) --start;
  }
  std::size_t end = std::min(e + (rest - before), text.size());
  while (end < text.size() && is_continuation(text[end])) ++end;
  // A range that ends before it starts could put `end` below `start`, and the length below would
  // wrap around.
  end = std::max(end, start);
  std::string out;
  if (start > 0) out += kEllipsis;
  out += text.substr(start, end - start);
  if (end < text.size()) out += kEllipsis;
  return out;
}

std::optional<std::string> render_with_context_budget(std::span<const FileItem* const> files,
                                                      const DisplayPath& display_path,
                                                      const std::optional<CursorPosition>& next_position,
                                                      std::span<const GrepMatch> matches, CursorStore& cursors,
                                                      std::size_t budget, bool count_match_lines) {
  struct Entry {
    std::string text;
    bool match = false;
  };
  // The key sorts by file index, then line number. Match lines go in before any context, so a line
  // that is also another match's context keeps its ":" and the cut around its own range.
  std::map<std::pair<std::uint64_t, std::uint64_t>, Entry> lines;
  std::size_t estimate = 0, shown = 0;
  for (const GrepMatch& m : matches) {
    std::string cut = truncate_line(m.line_content, ranges_of(m), 180);
    if (count_match_lines) estimate += cut.size() + 8;
    lines[{m.index, m.line_number}] = Entry{std::move(cut), true};
  }
  for (const GrepMatch& m : matches) {
    // Held apart from `lines` until the budget check passes, so a match that does not fit leaves
    // no part of its context behind.
    std::vector<std::pair<std::uint64_t, std::string>> fresh;
    auto consider = [&](std::uint64_t number, const std::string& text) {
      if (lines.count({m.index, number})) return;
      for (const auto& f : fresh)
        if (f.first == number) return;
      fresh.emplace_back(number, truncate_line(text, {}, 180));
    };
    const std::uint64_t cb = m.context_before.size();
    const std::uint64_t first_before = m.line_number > cb ? m.line_number - cb : 0;
    for (std::size_t i = 0; i < m.context_before.size(); ++i) consider(first_before + i, m.context_before[i]);
    for (std::size_t j = 0; j < m.context_after.size(); ++j) consider(m.line_number + 1 + j, m.context_after[j]);
    for (const auto& f : fresh) estimate += f.second.size() + 8;
    // Reaching the budget exactly still fits: lines of 42 bytes cost 50 each, so 100 of them fill
    // 5000. Without `count_match_lines` the loop ends here even if a later match would need fewer
    // lines.
    if (estimate > budget) {
      if (count_match_lines) return std::nullopt;
      break;
    }
    ++shown;
    for (auto& f : fresh) lines[{m.index, f.first}] = Entry{std::move(f.second), false};
  }

  std::vector<std::string> out;
  if (shown < matches.size())
    out.push_back(fmt::format("Context shown for {}/{} matches to fit the output.", shown, matches.size()));
  std::optional<std::uint64_t> file;
  std::uint64_t previous = 0;
  for (const auto& [key, entry] : lines) {
    if (file != key.first) {
      out.push_back(display_path(*files[key.first]));
      file = key.first;
    } else if (key.second != previous + 1) {
      out.push_back("--");
    }
    previous = key.second;
    out.push_back(fmt::format(" {}{} {}", key.second, entry.match ? ':' : '-', entry.text));
  }
  add_cursor_line(out, next_position, cursors);
  return join(out);
}

namespace {

// Counts cover the first `n` matches of the page, not the whole search. The map has no useful
// order, so `order` records a path when its count leaves zero.
std::string count_list(const GrepRenderRequest& r, std::size_t n, CursorStore& cursors) {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::size_t> counts;
  for (std::size_t i = 0; i < n; ++i) {
    std::string path = r.display_path(file_of(r.files, r.matches[i]));
    if (counts[path]++ == 0) order.push_back(std::move(path));
  }
  std::vector<std::string> out;
  for (const std::string& p : order) out.push_back(fmt::format("{}: {}", p, counts[p]));
  add_cursor_line(out, r.next_position, cursors);
  return join(out);
}

// The first match of a path stands for the file, so a definition further down in the same file
// does not add the " [def]" mark.
std::string file_list(const GrepRenderRequest& r, std::size_t n, CursorStore& cursors) {
  std::vector<std::pair<const GrepMatch*, std::string>> kept;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < n; ++i) {
    std::string path = r.display_path(file_of(r.files, r.matches[i]));
    if (seen.insert(path).second) kept.emplace_back(&r.matches[i], std::move(path));
  }
  const std::size_t count = kept.size();
  bool first_definition = true;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    const GrepMatch& m = *kept[i].first;
    const FileItem& f = file_of(r.files, m);
    std::string header = kept[i].second;
    if (m.is_definition) header += " [def]";
    if (f.size >= 20000) header += fmt::format(" ({}KB - use offset to read relevant section)", (f.size + 512) / 1024);
    out.push_back(std::move(header));
    if (m.line_content.empty() || !(count <= 5 || i == 0 || m.is_definition)) continue;
    out.push_back(fmt::format("  {}: {}", m.line_number, truncate_line(m.line_content, ranges_of(m), 120)));
    if (!r.auto_context || m.context_after.empty()) continue;
    // `k` counts source lines, blank ones included: 16 lines with 4 blank ones print as 12, under
    // their real numbers.
    std::size_t k;
    if (m.is_definition) {
      k = first_definition ? 16 : 5;
      first_definition = false;
    } else {
      k = count >= 6 ? 0 : (i == 0 ? 8 : 5);
    }
    for (std::size_t j = 0; j < k && j < m.context_after.size(); ++j) {
      if (is_blank(m.context_after[j])) continue;
      out.push_back(fmt::format("  {}| {}", m.line_number + 1 + j, truncate_line(m.context_after[j], {}, 120)));
    }
  }
  add_cursor_line(out, r.next_position, cursors);
  return join(out);
}

std::string plain_content(const GrepRenderRequest& r, std::size_t n, CursorStore& cursors) {
  std::span<const GrepMatch> shown = r.matches.first(n);
  std::unordered_set<std::size_t> distinct;
  for (const GrepMatch& m : shown) distinct.insert(m.index);
  const std::size_t budget =
      r.output_mode == OutputMode::Usage || distinct.size() <= 3 ? 5000 : (distinct.size() <= 8 ? 3500 : 2500);

  std::vector<std::string> out;
  const bool shown_note = r.total_matches > n;
  if (shown_note) out.push_back(fmt::format("{}/{} matches shown", n, r.total_matches));

  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (r.auto_context) {
    // Definitions come first, grouped by file, with those that `match_is_definition` accepts
    // leading their file; then ordinary lines, then imports. `std::sort` is not stable, so the
    // position closes each key and keeps page order among equals.
    std::vector<std::tuple<int, std::size_t, int, std::size_t>> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
      const GrepMatch& m = shown[i];
      if (m.is_definition) {
        keys[i] = {0, m.index, match_is_definition(m, file_of(r.files, m)) ? 0 : 1, i};
      } else {
        keys[i] = {quarn_search::is_import_line(m.line_content) ? 2 : 1, 0, 0, i};
      }
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  }

  // Keys stay distinct while line numbers are below 2^40 and file indexes below 2^24.
  auto key_of = [](std::size_t file, std::uint64_t line) { return (static_cast<std::uint64_t>(file) << 40) ^ line; };
  std::unordered_map<std::uint64_t, const GrepMatch*> lookup;
  if (r.auto_context)
    for (const GrepMatch& m : shown) lookup[key_of(m.index, m.line_number)] = &m;
  // Body lines already written. A later match on one of them is skipped, so `lookup` lets the body
  // line be cut around that match's range instead.
  std::set<std::pair<std::size_t, std::uint64_t>> printed;
  std::unordered_set<std::string> bodies;
  std::size_t omitted = 0, running = 0;
  std::optional<std::string> last_header;
  for (const std::size_t i : order) {
    const GrepMatch& m = shown[i];
    if (printed.count({m.index, m.line_number})) continue;
    // Tested before this block is added, so a body begun at 4990 of 5000 bytes is still written in
    // full. Match lines count towards the budget but are printed even when it is used up.
    const bool exhausted = running >= budget;
    std::vector<std::string> block;
    const std::string path = r.display_path(file_of(r.files, m));
    if (!last_header || *last_header != path) {
      block.push_back(path);
      last_header = path;
    }
    block.push_back(fmt::format(" {}: {}", m.line_number, truncate_line(m.line_content, ranges_of(m), 180)));
    if (r.auto_context && m.is_definition && !m.context_after.empty() && !bodies.count(path)) {
      if (exhausted) {
        ++omitted;
      } else {
        // Must be read before the insert below: the first body of the answer gets 16 lines, bodies
        // of later files 5.
        const std::size_t k = bodies.empty() ? 16 : 5;
        bodies.insert(path);
        for (std::size_t j = 0; j < k && j < m.context_after.size(); ++j) {
          const std::string& text = m.context_after[j];
          if (is_blank(text)) continue;
          const std::uint64_t number = m.line_number + 1 + j;
          printed.insert({m.index, number});
          const auto hit = lookup.find(key_of(m.index, number));
          const std::span<const MatchRange> ranges =
              hit == lookup.end() ? std::span<const MatchRange>{} : ranges_of(*hit->second);
          block.push_back(fmt::format("  {}| {}", number, truncate_line(text, ranges, 180)));
        }
      }
    }
    std::string text = join(block);
    running += text.size();
    out.push_back(std::move(text));
  }
  if (omitted != 0) {
    out.insert(out.begin() + (shown_note ? 1 : 0),
               fmt::format("Definition bodies omitted for {} matches to fit the output.", omitted));
  }
  add_cursor_line(out, r.next_position, cursors);
  return join(out);
}

}  // namespace

std::string render_grep_results(const GrepRenderRequest& r, CursorStore& cursors) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r.limit, r.matches.size()));
  switch (r.output_mode) {
    case OutputMode::Count:
      return count_list(r, n, cursors);
    case OutputMode::FilesWithMatches:
      return file_list(r, n, cursors);
    case OutputMode::Content:
    case OutputMode::Usage:
      break;
  }
  const std::span<const GrepMatch> shown = r.matches.first(n);
  // The dereference relies on the last argument being false, since the call then has no path that
  // returns nothing.
  if (r.has_context)
    return *render_with_context_budget(r.files, r.display_path, r.next_position, shown, cursors, 8000, false);
  // An attempt that does not fit returns before the cursor is stored, so falling through to the
  // plain layout does not store the position twice.
  if (r.auto_context && n <= 8 &&
      std::none_of(shown.begin(), shown.end(), [](const GrepMatch& m) { return m.is_definition; })) {
    if (auto text = render_with_context_budget(r.files, r.display_path, r.next_position, shown, cursors, 5000, true))
      return *text;
  }
  return plain_content(r, n, cursors);
}

}  // namespace quarn_mcp::tools::output
