/*
 * Checks that trimming strips both ends, stops at vertical tab and empties an all-blank text.
 */
#include "common/jsonl/line_reader.h"

#include <gtest/gtest.h>

namespace common::jsonl {
namespace {

TEST(TrimAsciiWhitespace, KeepsVerticalTab) {
  EXPECT_EQ(trim_ascii_whitespace(" \t\r\n\f{}\r\n"), "{}");
  EXPECT_EQ(trim_ascii_whitespace("\v{}\v"), "\v{}\v");
  EXPECT_EQ(trim_ascii_whitespace(" \t "), "");
}

}  // namespace
}  // namespace common::jsonl
