// The sinks of content grep: each turns one line reported by the line searcher into one `GrepMatch` of
// its file and decides whether the file's search goes on. One sink per mode: `PlainTextSink` (a literal),
// `RegexSink` (a regular expression) and `AhoCorasickSink` (several literals).
//
// Common steps: the display text is the line without its trailing CR and LF bytes, cut to at most 512
// bytes at a character boundary and decoded lossily; match ranges are byte ranges into it (ranges past the
// cut are not shown); `col` is the first range's start, else 0; `byte_offset` is the line start. With a
// definition mode, lines of at most 256 bytes in files flagged neither binary nor deleted are tested with
// `is_definition`; mode 2 keeps only definitions, mode 3 drops them. Context lines come from the same
// buffer. After appending, the sink asks to go on while the file's record count is below
// `max_matches_per_file` (0: no limit). Sinks never fail.
//
// A sink serves one file on one thread; the matcher, expression and automaton it points to are shared
// read-only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/core/grep/aho_corasick.h"
#include "quarn/core/grep/literal_matcher.h"
#include "quarn/core/grep/regex.h"
#include "quarn/core/grep/types.h"
#include "quarn/core/index/items.h"
#include "quarn/grep/searcher.h"

namespace quarn_search {

inline constexpr std::size_t kMaxLineBytes = 512;        // display cut of every reported text
inline constexpr std::size_t kMaxDefinitionLineBytes = 256;  // longer lines are never definitions

// The parameters every sink takes from the options of its call (`after_context` is the driver's effective
// after-count: plain-text needles holding line feeds widen it).
struct SinkParams {
  std::uint64_t max_matches_per_file = 0;
  std::uint64_t before_context = 0;
  std::uint64_t after_context = 0;
  std::uint8_t definition_mode = 0;
};

// Up to `before` lines before and `after` lines after the reported range of `m`, each without its LF and
// one trailing CR, cut and decoded like `line_content`.
std::pair<std::vector<std::string>, std::vector<std::string>> collect_context_lines(
    std::uint64_t before, std::uint64_t after, const quarn_grep::MatchedLines& m);

namespace sink_detail {

// The steps all three sinks share: the record frame, the definition filter and the keep-going rule.
class SinkBase {
 public:
  SinkBase(const FileItem& file, const SinkParams& params) : file_(&file), params_(params) { matches_.reserve(4); }

  std::vector<GrepMatch>& matches() noexcept { return matches_; }
  std::vector<GrepMatch> take_matches() noexcept { return std::move(matches_); }

 protected:
  // Definition test and filter on `test_line`; appends the record unless the filter drops it. Returns
  // keep-going.
  bool finish(GrepMatch record, std::string_view test_line, const quarn_grep::MatchedLines& m,
              std::vector<std::string> extra_after = {});

 private:
  const FileItem* file_;
  SinkParams params_;
  std::vector<GrepMatch> matches_;
};

}  // namespace sink_detail

class PlainTextSink : public sink_detail::SinkBase {
 public:
  // `needle_first_line_len`: present when the needle holds a line feed; the bytes before the first one.
  PlainTextSink(const FileItem& file, const SinkParams& params, const LiteralMatcher& matcher,
                std::optional<std::size_t> needle_first_line_len = std::nullopt)
      : SinkBase(file, params), matcher_(&matcher), needle_first_line_len_(needle_first_line_len) {}

  std::expected<bool, quarn_grep::SearchError> matched(const quarn_grep::LineSearcher&,
                                                       const quarn_grep::MatchedLines& m);

 private:
  const LiteralMatcher* matcher_;
  std::optional<std::size_t> needle_first_line_len_;
};

class RegexSink : public sink_detail::SinkBase {
 public:
  RegexSink(const FileItem& file, const SinkParams& params, const GrepRegex& regex)
      : SinkBase(file, params), regex_(&regex) {}

  std::expected<bool, quarn_grep::SearchError> matched(const quarn_grep::LineSearcher&,
                                                       const quarn_grep::MatchedLines& m);

 private:
  const GrepRegex* regex_;
};

class AhoCorasickSink : public sink_detail::SinkBase {
 public:
  AhoCorasickSink(const FileItem& file, const SinkParams& params, const AhoCorasick& automaton)
      : SinkBase(file, params), automaton_(&automaton) {}

  std::expected<bool, quarn_grep::SearchError> matched(const quarn_grep::LineSearcher&,
                                                       const quarn_grep::MatchedLines& m);

 private:
  const AhoCorasick* automaton_;
};

static_assert(quarn_grep::Sink<PlainTextSink> && quarn_grep::Sink<RegexSink> && quarn_grep::Sink<AhoCorasickSink>);

}  // namespace quarn_search
