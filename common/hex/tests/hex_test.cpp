/*
 * Checks encoding and decoding against each other and against literal text. The round trip covers
 * each byte value in lower and upper case. A table of malformed inputs then runs through both
 * `decode`, which only refuses, and `decode_into`, which also names the position, so the two must
 * agree on what a digit is.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/hex/hex.h"

namespace common::hex {
namespace {

TEST(Hex, EveryByteRoundTripsInBothCases) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = encode(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // Two digits a byte put 0x9e at offset 316, where the high digit goes from 9 to a.
  EXPECT_EQ(text.substr(0x9e * 2, 8), "9e9fa0a1");
  EXPECT_EQ(text.substr(496), "f8f9fafbfcfdfeff");
  EXPECT_EQ(text.find_first_not_of(kDigits), std::string::npos);
  EXPECT_EQ(decode(text), all);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decode(upper), all);
}

TEST(Hex, AppendKeepsWhatIsThere) {
  std::string out = "id:";
  append(out, std::array<std::uint8_t, 2>{0x0a, 0xb0});
  append(out, {});
  EXPECT_EQ(out, "id:0ab0");
  EXPECT_EQ(encode({}), "");
}

TEST(Hex, DecodeRefusesOddLengthAndNonDigitsAndNamesTheFirstBadPosition) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::optional<std::size_t> bad_at;  // for decode_into over text.size() / 2 bytes
  };
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"aB", std::vector<std::uint8_t>{0xab}, std::nullopt},
      {"g0", std::nullopt, 0},
      {"0g", std::nullopt, 1},
      {"00:1", std::nullopt, 2},
      {"00 1", std::nullopt, 2},
      {"001x", std::nullopt, 3},
      {"zz", std::nullopt, 0},             // both bad: the first one counts
      {"0x1f", std::nullopt, 1},
      {"/:@G`g", std::nullopt, 0},         // the neighbours of each digit range
      {std::string("0\0", 2), std::nullopt, 1},
      {"\xff" "0", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode(c.text), c.bytes);
    // Half the length, rounded down: for "abc" only "ab" is decoded here, so no bad position is
    // reported although `decode` refuses the text.
    std::vector<std::uint8_t> out(c.text.size() / 2);
    const auto r = decode_into(c.text, out);
    if (c.bad_at) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.bad_at);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
  // Goes through every byte value, including those that are negative where `char` is signed, and
  // compares with ranges written out independently of the table above.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool digit = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    EXPECT_EQ(digit_value(ch) >= 0, digit) << c;
  }
}

}  // namespace
}  // namespace common::hex
