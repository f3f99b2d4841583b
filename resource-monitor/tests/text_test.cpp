/*
 * Checks UTF-8 cutting at limits that fall inside a character, and white-space trimming on ASCII
 * and multi-byte blanks.
 */
#include "common/utf8/utf8.h"

#include <gtest/gtest.h>

namespace tovanik::monitor {
namespace {

TEST(Text, CutsAtCharacterBoundaries) {
  std::string name(1023, 'a');
  name += "\xC3\xA9";  // bytes 1024 and 1025 form one character
  name += "bbbbb";
  EXPECT_EQ(common::utf8::cut(name, 1024).size(), 1023u);
  EXPECT_EQ(common::utf8::cut(std::string(16384, 'x'), 16384).size(), 16384u);
  // The single character needs three bytes, so nothing fits into two.
  EXPECT_EQ(common::utf8::cut("\xE2\x82\xAC", 2), "");
  EXPECT_EQ(common::utf8::cut("ab", 5), "ab");
}

TEST(Text, BlankMeansUnicodeWhiteSpaceOnly) {
  for (std::string_view blank : {"", "   ", "\r", "\t \x0B\x0C", "\xC2\xA0", "\xE2\x80\x80\xE3\x80\x80", "\xC2\x85"})
    EXPECT_TRUE(common::utf8::trim_white_space(blank).empty()) << blank;
  // The zero width space is invisible but lacks the Unicode White_Space property, so it stays.
  for (std::string_view text : {"x", " {} ", "\xE2\x80\x8B" /* zero width space */})
    EXPECT_FALSE(common::utf8::trim_white_space(text).empty()) << text;
}

}  // namespace
}  // namespace tovanik::monitor
