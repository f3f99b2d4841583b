/*
 * Turns each reported line, or group of lines, into a result record: a matched method strips and
 * cuts the text, searches the cut text again for ranges and column, then hands the record to
 * finish. There the definition filter runs first, so a dropped record costs no context lookup and
 * does not count towards the per-file limit. Kept records gather in one vector per sink, in the
 * order of the calls. The returned bool tells the caller whether to go on; the error side of the
 * result is not used.
 */
#include "quarn/core/grep/sinks.h"

#include <algorithm>
#include <cstring>

#include "common/utf8/utf8.h"
#include "quarn/core/definition/definition.h"
#include "quarn/core/language/language_id.h"

namespace quarn_search {

namespace {

// Removes the whole run of trailing CR and LF bytes: "a\r\n\r\n" gives "a", and a line of nothing
// else gives an empty view.
std::string_view strip_line_end(std::string_view line) noexcept {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string context_text(std::string_view line) {
  // The caller has already left out the LF. A second CR counts as content and stays, so "a\r\r"
  // becomes "a\r".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // one CR only
  return common::utf8::to_lossy(common::utf8::cut(line, kMaxLineBytes));
}

// Narrowing to 32 bits loses nothing, as callers pass offsets into text already cut to
// kMaxLineBytes.
MatchRange range(std::size_t start, std::size_t end) {
  return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> collect_context_lines(
    std::uint64_t before, std::uint64_t after, const quarn_grep::MatchedLines& m) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  if (before == 0 && after == 0) return out;
  const std::string_view buf = m.buffer;
  std::size_t start = m.range_in_buffer.start;
  while (out.first.size() < before && start > 0) {
    // In "a\nb\nc" with the match at 4, end is 3, the LF at 1 is found and "b" is taken from 2;
    // the next round has end 1, finds no LF and takes "a" from 0.
    const std::size_t end = start - 1;  // the LF that ends the previous line
    const void* lf = end > 0 ? ::memrchr(buf.data(), '\n', end) : nullptr;
    const std::size_t line_start = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - buf.data()) + 1 : 0;
    out.first.push_back(context_text(buf.substr(line_start, end - line_start)));
    start = line_start;
  }
  // The walk collected the nearest line first; this restores file order.
  std::reverse(out.first.begin(), out.first.end());
  start = m.range_in_buffer.end;
  while (out.second.size() < after && start < buf.size()) {
    const void* lf = std::memchr(buf.data() + start, '\n', buf.size() - start);
    const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - buf.data()) : buf.size();
    out.second.push_back(context_text(buf.substr(start, end - start)));
    // When the LF just found is the buffer's last byte, start reaches the size and the loop ends
    // without adding an empty line.
    start = lf ? end + 1 : buf.size();
  }
  return out;
}

namespace sink_detail {

bool SinkBase::finish(GrepMatch record, std::string_view test_line, const quarn_grep::MatchedLines& m,
                      std::vector<std::string> extra_after) {
  if (params_.definition_mode != 0) {
    const std::uint8_t flags = file_->load_flags();
    bool is_def = false;
    if (!(flags & (file_flags::kBinary | file_flags::kDeleted)) && test_line.size() <= kMaxDefinitionLineBytes &&
        test_line.find('\0') == std::string_view::npos) {
      const auto language = static_cast<LanguageId>(flags >> file_flags::kLanguageShift);
      is_def = is_definition(language, test_line,
                             std::span<const MatchRange>(record.match_ranges.begin(), record.match_ranges.size()),
                             false);
    }
    record.is_definition = is_def;
    // True here means the search goes on although nothing was appended.
    if ((params_.definition_mode == 2 && !is_def) || (params_.definition_mode == 3 && is_def)) return true;
  }
  auto [before, after] = collect_context_lines(params_.before_context, params_.after_context, m);
  record.context_before = std::move(before);
  if (extra_after.empty()) {
    record.context_after = std::move(after);
  } else {
    // The extra lines belong to the match itself and so come before the lines that follow it;
    // context_after can then hold more than after_context entries.
    extra_after.insert(extra_after.end(), std::make_move_iterator(after.begin()), std::make_move_iterator(after.end()));
    record.context_after = std::move(extra_after);
  }
  record.line_number = m.line_number.value_or(0);
  record.byte_offset = m.line_offset;
  matches_.push_back(std::move(record));
  // Tested after the append, so the record that reaches the limit is kept: with a limit of 1, the
  // first record is stored and the search stops.
  return params_.max_matches_per_file == 0 || matches_.size() < params_.max_matches_per_file;
}

}  // namespace sink_detail

std::expected<bool, quarn_grep::SearchError> PlainTextSink::matched(const quarn_grep::LineSearcher&,
                                                                    const quarn_grep::MatchedLines& m) {
  const std::string_view whole = strip_line_end(m.lines);
  const std::string_view display = common::utf8::cut(whole, kMaxLineBytes);
  const std::size_t d = display.size();
  GrepMatch record;
  record.line_content = common::utf8::to_lossy(display);
  const std::string_view needle = matcher_->needle();
  if (needle_first_line_len_) {
    // The needle crosses a line end: only its first line can show, at the end of this line.
    const std::size_t l = *needle_first_line_len_;
    // A needle that starts with a line feed has length 0 here and gets no range; the upper bounds
    // keep the tail and the needle index inside their views.
    if (l >= 1 && l <= d && l <= needle.size()) {
      const std::string_view tail = display.substr(d - l);
      bool equal = true;
      for (std::size_t i = 0; i < l && equal; ++i) {
        auto b = static_cast<std::uint8_t>(tail[i]);
        // Only the line's byte is folded; the needle byte is compared as it stands.
        if (matcher_->is_folded() && b >= 'A' && b <= 'Z') b |= 0x20;
        equal = b == static_cast<std::uint8_t>(needle[i]);
      }
      if (equal) {
        record.match_ranges.push_back(range(d - l, d));
        record.col = d - l;
      }
    }
  } else {
    // Every occurrence, overlapping ones included.
    std::size_t pos = 0;
    // Stepping one byte past each hit's start finds the overlaps: "aa" in "aaa" gives 0-2 and 1-3.
    // The bound keeps substr valid, since pos may equal d but not exceed it.
    while (pos <= d) {
      const std::optional<quarn_grep::Match> hit = matcher_->find(display.substr(pos));
      if (!hit) break;
      const std::size_t s = pos + hit->start;
      if (record.match_ranges.empty()) record.col = s;
      record.match_ranges.push_back(range(s, std::min(s + needle.size(), d)));
      pos = s + 1;
    }
  }
  return finish(std::move(record), whole, m);
}

std::expected<bool, quarn_grep::SearchError> RegexSink::matched(const quarn_grep::LineSearcher&,
                                                                const quarn_grep::MatchedLines& m) {
  const std::string_view whole = strip_line_end(m.lines);
  const std::string_view t = common::utf8::cut(whole, kMaxLineBytes);
  const std::size_t first_lf = t.find('\n');
  const std::string_view first = strip_line_end(t.substr(0, first_lf));
  GrepMatch record;
  record.line_content = common::utf8::to_lossy(first);
  // The expression runs over the whole group, but only its first line is displayed. For "foo\nbar"
  // a hit 0-7 is clipped to 0-3, and a hit starting at 3 or later is skipped, including an empty
  // one at the end of "foo".
  regex_->for_each_match(t, [&](quarn_grep::Match hit) {
    if (hit.start >= first.size()) return;
    if (record.match_ranges.empty()) record.col = hit.start;
    record.match_ranges.push_back(range(hit.start, std::min(hit.end, first.size())));
  });
  std::vector<std::string> extra;
  if (first_lf != std::string_view::npos) {
    std::string_view rest = t.substr(first_lf + 1);
    // The group's remaining lines become leading after-context: "a\nb\nc" leaves "b" and "c". All
    // lines of the group share the single kMaxLineBytes cut, so late ones can be shortened or
    // absent.
    while (true) {
      const std::size_t lf = rest.find('\n');
      extra.push_back(common::utf8::to_lossy(strip_line_end(rest.substr(0, lf))));
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  // For a group, only the first line takes the definition test, because the ranges refer to that
  // line.
  return finish(std::move(record), first_lf != std::string_view::npos ? first : whole, m, std::move(extra));
}

std::expected<bool, quarn_grep::SearchError> AhoCorasickSink::matched(const quarn_grep::LineSearcher&,
                                                                      const quarn_grep::MatchedLines& m) {
  const std::string_view whole = strip_line_end(m.lines);
  const std::string_view display = common::utf8::cut(whole, kMaxLineBytes);
  GrepMatch record;
  record.line_content = common::utf8::to_lossy(display);
  std::size_t pos = 0;
  while (pos <= display.size()) {
    const std::optional<AhoCorasick::Found> hit = automaton_->find(display, pos);
    if (!hit) break;
    if (record.match_ranges.empty()) record.col = hit->start;
    record.match_ranges.push_back(range(hit->start, std::min(hit->end, display.size())));
    // Resuming at the hit's end keeps the ranges from overlapping, unlike the plain-text sink. Hit
    // offsets count from the start of display, so pos is not added to them.
    pos = hit->end > hit->start ? hit->end : hit->end + 1;  // an empty match still moves on
  }
  return finish(std::move(record), whole, m);
}

}  // namespace quarn_search
