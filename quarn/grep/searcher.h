// The line searcher: runs a matcher over one in-memory buffer, widens each match to its whole line (or, in
// multi-line mode, to the whole run of lines it covers), keeps the running line number and hands each
// line to a sink.
//
// Contract
// - `search_bytes` first checks that a terminator declared by the matcher equals the searcher's; on a
//   mismatch it fails with "grep config error: mismatched line terminators, matcher has
//   LineTerminator(10) but searcher has LineTerminator(13)" (the matcher's first) and never calls the sink.
// - Line-by-line strategy (the default, and always when the matcher declares a terminator): each line is
//   reported at most once; further matches on a reported line are the sink's business, the searcher
//   resumes at the next line.
// - Multi-line strategy (`allow_multi_line` and no declared terminator): each match is bounded to whole
//   lines; runs that touch or overlap are merged and reported once, so no line is reported twice. An empty
//   match advances the search by one byte; an empty run of lines ends the search.
// - Line numbers are counted lazily, only over the gaps between reported lines: the buffer is scanned for
//   terminators at most once in total.
// - Nothing survives from one buffer to the next; a searcher may be shared by threads (it holds only its
//   settings).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "quarn/grep/lines.h"
#include "quarn/grep/matcher.h"
#include "quarn/grep/sink.h"

namespace quarn_grep {

struct LineSearcherSettings {
  bool line_number = true;        // count lines; every MatchedLines then carries its number
  bool allow_multi_line = false;  // allow the multi-line strategy
  LineTerminator terminator{};    // always the newline in content grep
};

class LineSearcher {
 public:
  explicit LineSearcher(LineSearcherSettings settings = {}) noexcept : settings_(settings) {}
  const LineSearcherSettings& settings() const noexcept { return settings_; }

 private:
  LineSearcherSettings settings_;
};

namespace searcher_detail {

// Lazy line numbering of one buffer.
class LineCounter {
 public:
  LineCounter(std::string_view buffer, const LineSearcherSettings& s) : buffer_(buffer), settings_(s) {}
  std::optional<std::uint64_t> number_at(std::size_t line_start) {
    if (!settings_.line_number) return std::nullopt;
    if (counted_up_to_ < line_start) {
      line_ += lines::count(buffer_.substr(counted_up_to_, line_start - counted_up_to_), settings_.terminator.byte);
      counted_up_to_ = line_start;
    }
    return line_;
  }

 private:
  std::string_view buffer_;
  const LineSearcherSettings& settings_;
  std::uint64_t line_ = 1;
  std::size_t counted_up_to_ = 0;
};

template <Sink S>
std::expected<bool, SearchError> report(const LineSearcher& searcher, S& sink, std::string_view buffer,
                                        LineCounter& counter, ByteSpan span) {
  MatchedLines m;
  m.line_number = counter.number_at(span.start);
  m.lines = buffer.substr(span.start, span.end - span.start);
  m.buffer = buffer;
  m.line_offset = span.start;
  m.range_in_buffer = span;
  return sink.matched(searcher, m);
}

}  // namespace searcher_detail

// Searches `buffer` with `matcher` and reports matching lines to `sink` (see the header comment).
template <LineMatcher M, Sink S>
std::expected<void, SearchError> search_bytes(const LineSearcher& searcher, const M& matcher,
                                              std::string_view buffer, S& sink) {
  const LineSearcherSettings& settings = searcher.settings();
  const std::optional<LineTerminator> declared = matcher.declared_terminator();
  if (declared && *declared != settings.terminator) {
    return std::unexpected(SearchError{"grep config error: mismatched line terminators, matcher has " +
                                       debug_text(*declared) + " but searcher has " +
                                       debug_text(settings.terminator)});
  }
  const LineTerminator t = settings.terminator;
  const std::size_t len = buffer.size();
  searcher_detail::LineCounter counter(buffer, settings);
  std::size_t pos = 0;

  if (!settings.allow_multi_line || declared) {
    while (pos < len) {
      const std::optional<Match> m = matcher.find(buffer.substr(pos));
      if (!m) break;
      const std::size_t start = pos + m->start;
      const ByteSpan line = line_bounds(buffer, t, start, start);
      if (line.start == len) break;  // an empty match just after the final terminator
      pos = line.end;
      auto keep = searcher_detail::report(searcher, sink, buffer, counter, line);
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (!*keep) break;
    }
    return {};
  }

  std::optional<ByteSpan> pending;
  bool keep_going = true;
  // Reports the pending run; an empty run ends the search with success.
  auto flush = [&](ByteSpan run) -> std::expected<bool, SearchError> {
    if (run.start == run.end) return false;
    return searcher_detail::report(searcher, sink, buffer, counter, run);
  };
  while (keep_going && pos < len) {
    const std::optional<Match> m = matcher.find(buffer.substr(pos));
    if (!m) {
      pos = len;
      break;
    }
    const std::size_t start = pos + m->start, end = pos + m->end;
    pos = end + (start == end && end < len ? 1 : 0);
    const ByteSpan bounded = line_bounds(buffer, t, start, end);
    if (!pending) {
      pending = bounded;
    } else if (pending->end >= bounded.start) {
      pending->end = std::max(pending->end, bounded.end);
    } else {
      auto r = flush(*pending);
      if (!r) return std::unexpected(std::move(r.error()));
      keep_going = *r;
      pending = bounded;
    }
  }
  if (keep_going && pending) {
    auto r = flush(*pending);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace quarn_grep
