#include "common/utf8/utf8.h"
#include "quarn/query-parser/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace quarn_query_parser {
namespace {

std::string utf8(UChar32 c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// The separator table is written as UTF-8 byte patterns; it must agree with the Unicode White_Space
// property for every code point, and the decoder must classify every code point as ICU does.
TEST(Unicode, AgreesWithIcuForEveryCodePoint) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string text = utf8(c);
    const bool white = u_isUWhiteSpace(c);
    ASSERT_EQ(common::utf8::white_space_length_at(text, 0), white ? text.size() : 0u) << std::hex << c;
    // Inside other text, too: after a letter and before one.
    std::string padded = "a";
    padded += text;
    padded += "b";
    ASSERT_EQ(unicode::contains_white_space(padded), white) << std::hex << c;

    const auto category = u_charType(c);
    const bool alphanumeric = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER ||
                              category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
    ASSERT_EQ(unicode::contains_alphanumeric(text), alphanumeric) << std::hex << c;
  }
}

TEST(Unicode, InvalidSequencesHaveNoClass) {
  const std::string_view invalid[] = {
      "\xC0\xB1",          // overlong '1'
      "\xE0\x80\xB1",      // overlong '1'
      "\xF0\x80\x80\xB1",  // overlong '1'
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xC3",              // truncated 'é'
      "\xA9",              // a lone continuation byte
      "\xFF\xFE",
  };
  for (auto text : invalid) {
    EXPECT_FALSE(unicode::contains_alphanumeric(text)) << ::testing::PrintToString(std::string(text));
  }
  // A broken sequence does not hide the character after it.
  EXPECT_TRUE(unicode::contains_alphanumeric("\xE6\x97" "a"));
  EXPECT_TRUE(unicode::contains_alphanumeric("\xC3" "\xC3\xA9"));
}

TEST(Unicode, TrimAndSplit) {
  EXPECT_EQ(common::utf8::trim_white_space("\u3000 a b\u00A0\t"), "a b");
  EXPECT_EQ(common::utf8::trim_white_space("\u2028\u2029"), "");
  EXPECT_EQ(common::utf8::trim_white_space("\xC2"), "\xC2");
  EXPECT_EQ(common::utf8::trim_white_space("x\xE3\x80"), "x\xE3\x80");

  std::vector<std::string_view> tokens;
  unicode::TokenSplitter splitter("  a\u3000\u3000bc\u205F d ");
  for (std::string_view token; splitter.next(token);) tokens.push_back(token);
  EXPECT_EQ(tokens, (std::vector<std::string_view>{"a", "bc", "d"}));
}

}  // namespace
}  // namespace quarn_query_parser
