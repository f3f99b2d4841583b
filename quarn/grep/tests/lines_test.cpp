/*
 * Checks counting against std::count on generated bytes, and line bounding and walking against
 * spans worked out by hand. The inputs cover empty buffers, empty lines and last lines without a
 * terminator.
 */
#include "quarn/grep/lines.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/guarded_buffer.h"

namespace quarn_grep {
namespace {

TEST(LinesCount, EqualsStdCountAtEveryLengthAndAlignment) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  common::testing::GuardedBuffer guard;
  for (std::size_t len = 0; len < 300; ++len) {
    std::string bytes(len, 'x');
    for (auto& c : bytes) c = "ab\n\r"[rng() % 4];
    // Dropping 1 or 7 leading bytes moves the start of the loads off its original alignment.
    // Lengths below 300 take the count through its 64-byte, 16-byte and single-byte loops in many
    // combinations.
    for (std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      if (offset > len) continue;
      std::string_view view(bytes);
      view.remove_prefix(offset);
      const auto expected = static_cast<std::size_t>(std::count(view.begin(), view.end(), '\n'));
      EXPECT_EQ(lines::count(view, '\n'), expected) << len << "/" << offset;
      // The same bytes ending at an inaccessible page: no read past the end.
      EXPECT_EQ(lines::count(guard.place_at_end(view), '\n'), expected);
    }
  }
  // 4096 is 64 blocks of 64 bytes, so the block loop does all the work and each block must add its
  // full 64.
  const std::string all(4096, '\n');
  EXPECT_EQ(lines::count(all, '\n'), 4096u);
  EXPECT_EQ(lines::count(all, '\r'), 0u);
}

TEST(LineBounds, WidensRangesToWholeLines) {
  const std::string_view buf = "ab\ncd\n\nef";
  struct Case {
    std::size_t start, end;
    ByteSpan want;
  } cases[] = {
      {0, 0, {0, 3}},  // empty range at the start
      {1, 2, {0, 3}},
      {0, 3, {0, 3}},  // the range already ends a line
      {2, 3, {0, 3}},
      {3, 3, {3, 6}},  // at a line start: that line
      {4, 7, {3, 7}},  // ends after the empty line's terminator
      {6, 6, {6, 7}},  // the empty line
      {7, 8, {7, 9}},  // last line without terminator
      {9, 9, {7, 9}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line_bounds(buf, {}, c.start, c.end), c.want) << c.start << "," << c.end;
  }
  // A position just after the final terminator has no line, so the result is the empty span at the
  // buffer's end. The line-by-line search compares line.start with the length to recognise this.
  EXPECT_EQ(line_bounds("a\n", {}, 2, 2), (ByteSpan{2, 2}));
  EXPECT_EQ(line_bounds("", {}, 0, 0), (ByteSpan{0, 0}));
  // With '\r' as terminator, the search back from 2 stops at index 1, and the end falls back to
  // the length, 3.
  EXPECT_EQ(line_bounds("a\rb", LineTerminator{'\r'}, 2, 2), (ByteSpan{2, 3}));
}

TEST(LineWalker, YieldsEachLineWithItsTerminator) {
  auto walk = [](std::string_view buf) {
    std::vector<ByteSpan> out;
    LineWalker w;
    while (auto s = w.next(buf)) out.push_back(*s);
    return out;
  };
  // The second call finds no terminator from offset 2, so it yields {2, 3}; a third call would
  // start at the length and yield nothing.
  EXPECT_EQ(walk("a\nb"), (std::vector<ByteSpan>{{0, 2}, {2, 3}}));
  EXPECT_EQ(walk("a\n"), (std::vector<ByteSpan>{{0, 2}}));
  EXPECT_EQ(walk("\n\n"), (std::vector<ByteSpan>{{0, 1}, {1, 2}}));
  EXPECT_TRUE(walk("").empty());
}

TEST(LineTerminatorText, DecimalAndHexForms) {
  EXPECT_EQ(debug_text(LineTerminator{10}), "LineTerminator(10)");
  EXPECT_EQ(debug_text(LineTerminator{13}, true), "LineTerminator(0xd)");
  EXPECT_EQ(debug_text(LineTerminator{255}, true), "LineTerminator(0xff)");
}

}  // namespace
}  // namespace quarn_grep
