/*
 * Drives search_bytes with a plain text matcher and a sink that copies what it is given, then
 * compares the copies with the expected line numbers, texts and offsets. Whether the matcher
 * declares a terminator, together with allow_multi_line, decides which of the two strategies a
 * test runs. The matcher's call count shows where the search resumed or stopped.
 */
#include "quarn/grep/searcher.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_grep {
namespace {

// Finds a fixed text; counts its calls. With `terminator` unset it declares none (multi-line capable).
struct TextMatcher {
  using Error = NoError;
  std::string needle;
  std::optional<LineTerminator> terminator = LineTerminator{};
  // Mutable because the LineMatcher concept calls find on a const matcher.
  mutable int calls = 0;
  std::optional<Match> find(std::string_view haystack) const {
    ++calls;
    // An empty needle is found at 0 in any haystack, which gives the empty match {0, 0} the later
    // tests rely on.
    const std::size_t at = haystack.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    return Match{at, at + needle.size()};
  }
  std::optional<LineTerminator> declared_terminator() const { return terminator; }
};

// Owns its text, because the view in MatchedLines ends with the sink call.
struct Reported {
  std::optional<std::uint64_t> line_number;
  std::string lines;
  std::uint64_t offset;
  friend bool operator==(const Reported&, const Reported&) = default;
};

struct RecordingSink {
  std::vector<Reported> seen;
  std::size_t stop_after = 0;  // 0: never stop
  std::optional<SearchError> fail_with;
  std::expected<bool, SearchError> matched(const LineSearcher&, const MatchedLines& m) {
    EXPECT_EQ(m.buffer.substr(m.range_in_buffer.start, m.range_in_buffer.end - m.range_in_buffer.start), m.lines);
    seen.push_back({m.line_number, std::string(m.lines), m.line_offset});
    // The line is recorded before the error is returned, so a failing sink still shows one entry
    // in seen.
    if (fail_with) return std::unexpected(*fail_with);
    // With stop_after = 1 the first line makes the size 1, 1 < 1 is false, and the search stops
    // there.
    return stop_after == 0 || seen.size() < stop_after;
  }
};

// A matcher written as {"x"} keeps the default newline terminator and so searches line by line; a
// nullopt second member makes it eligible for the multi-line strategy.
std::vector<Reported> run(const TextMatcher& m, std::string_view buf, LineSearcherSettings s = {}) {
  RecordingSink sink;
  auto r = search_bytes(LineSearcher(s), m, buf, sink);
  EXPECT_TRUE(r.has_value());
  return sink.seen;
}

TEST(LineByLine, ReportsEachMatchingLineOnceWithNumberAndLineStart) {
  EXPECT_TRUE(run({"x"}, "").empty());
  EXPECT_EQ(run({"b"}, "a\na\na\nxbyb\nb"),
            (std::vector<Reported>{{4, "xbyb\n", 6}, {5, "b", 11}}));
  EXPECT_EQ(run({"a"}, "a"), (std::vector<Reported>{{1, "a", 0}}));
  // Lines not counted when line numbers are off.
  EXPECT_EQ(run({"q"}, "\n\nq", {.line_number = false}), (std::vector<Reported>{{std::nullopt, "q", 2}}));
}

TEST(LineByLine, TwoMatchesOnOneLineGiveOneCallAndTheSearcherResumesOnTheNextLine) {
  TextMatcher m{"ab"};
  EXPECT_EQ(run(m, "ab ab ab\nzz"), (std::vector<Reported>{{1, "ab ab ab\n", 0}}));
  EXPECT_EQ(m.calls, 2);  // the first line, then the rest after it
}

TEST(LineByLine, EmptyMatchAfterTheFinalTerminatorReportsNothing) {
  TextMatcher m{""};
  // The empty needle matches at 0 and again at 2, where the search resumes. The second line ends
  // at 4, the buffer length, so the loop finishes without a third report.
  EXPECT_EQ(run(m, "a\nb\n"), (std::vector<Reported>{{1, "a\n", 0}, {2, "b\n", 2}}));
}

TEST(LineByLine, SinkFalseStopsTheBufferAndErrorsPassThrough) {
  TextMatcher m{"a"};
  RecordingSink sink;
  sink.stop_after = 1;
  ASSERT_TRUE(search_bytes(LineSearcher(), m, "a\na\na\n", sink).has_value());
  EXPECT_EQ(sink.seen.size(), 1u);
  // One call: the sink's false ends the loop before the matcher is asked again.
  EXPECT_EQ(m.calls, 1);

  RecordingSink failing;
  failing.fail_with = SearchError{"boom"};
  auto r = search_bytes(LineSearcher(), m, "a\na\n", failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "boom");
  EXPECT_EQ(failing.seen.size(), 1u);
}

TEST(Settings, MismatchedTerminatorsFailBeforeAnySinkCall) {
  TextMatcher m{"a"};
  RecordingSink sink;
  auto r = search_bytes(LineSearcher({.terminator = LineTerminator{13}}), m, "a\n", sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "grep config error: mismatched line terminators, matcher has LineTerminator(10) but searcher has "
            "LineTerminator(13)");
  EXPECT_TRUE(sink.seen.empty());
  // The terminators are compared before the first find, so the matcher has not run either.
  EXPECT_EQ(m.calls, 0);
}

TEST(MultiLine, MatchesSpanningLinesAreMergedIntoOneRun) {
  const LineSearcherSettings ml{.allow_multi_line = true};
  // "b\nc" spans lines 2-3; "c\nd" starts on line 3 and ends on 4: one run from line 2 to 4.
  struct Case {
    const char* needle;
    const char* buf;
    std::vector<Reported> want;
  };
  // In the first case the match is 4 to 8, widened to {3, 9}. In the second, {0, 6} and {3, 9}
  // overlap and become {0, 9}. In the third, {0, 2} and {3, 5} are kept apart by the empty line,
  // so each is reported.
  const Case cases[] = {
      {"2\nl3", "l1\nl2\nl3\nl4\n", {{2, "l2\nl3\n", 3}}},
      {"x\ny", "ax\nyx\nyb\nc\n", {{1, "ax\nyx\nyb\n", 0}}},
      {"x", "x\n\nx\n", {{1, "x\n", 0}, {3, "x\n", 3}}},
      {"x", "x\nx\n", {{1, "x\nx\n", 0}}},  // adjacent lines touch: one run
  };
  for (const Case& c : cases) EXPECT_EQ(run({c.needle, std::nullopt}, c.buf, ml), c.want) << c.buf;
  // A matcher that declares the newline keeps the line-by-line strategy.
  EXPECT_EQ(run({"x\ny"}, "ax\nyb\n", ml), (std::vector<Reported>{{1, "ax\n", 0}}));
}

TEST(MultiLine, EmptyMatchesAdvanceOneByteAndAnEmptyRunEnds) {
  const LineSearcherSettings ml{.allow_multi_line = true};
  TextMatcher m{"", std::nullopt};
  // Every position matches; adjacent lines merge into one run, then the empty run at the end stops it.
  EXPECT_EQ(run(m, "a\nb\n", ml), (std::vector<Reported>{{1, "a\nb\n", 0}}));
  // The empty matches at 0 and 1 both widen to {0, 2}, so merging leaves one report.
  EXPECT_EQ(run(m, "ab", ml), (std::vector<Reported>{{1, "ab", 0}}));
}

}  // namespace
}  // namespace quarn_grep
