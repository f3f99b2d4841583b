/*
 * Checks the exact text of both formatters, mainly where the notation changes.
 */
#include "common/jsonl/number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace common::jsonl {
namespace {

// Both switch points are covered from each side: 1e12 is plain but 1e13 takes an exponent, and
// 0.000001 is plain but 1e-7 is not. Negative zero keeps its sign.
TEST(FormatF32, ShortestDigitsInPlainOrExponentNotation) {
  struct Row {
    float value;
    const char* text;
  } rows[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {100.0f, "100.0"},
      {12.0f, "12.0"},
      {12.5f, "12.5"},
      {0.05f, "0.05"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {2.5e-7f, "2.5e-7"},
      {1e13f, "1e+13"},
      {12345678901234.0f, "1.2345679e+13"},
      {1e12f, "1000000000000.0"},
      {-3.25f, "-3.25"},
      {0.1f, "0.1"},
      {199.99f, "199.99"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& row : rows) EXPECT_EQ(format_f32(row.value), row.text) << row.value;
}

TEST(PlainDecimal, AlwaysWithAFraction) {
  EXPECT_EQ(plain_decimal(3.0), "3.0");
  EXPECT_EQ(plain_decimal(-1.5), "-1.5");
  EXPECT_EQ(plain_decimal(0.001), "0.001");
  EXPECT_EQ(plain_decimal(0.0), "0.0");
  // The text holds the 17 shortest digits padded with zeros, not the exact value.
  EXPECT_EQ(plain_decimal(18446744073709551616.0), "18446744073709552000.0");
}

}  // namespace
}  // namespace common::jsonl
