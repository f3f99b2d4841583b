#include "common/utf8/utf8.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace common::utf8 {
namespace {

std::string encode(char32_t c) {
  std::string out;
  common::utf8::append(out, c);
  return out;
}

TEST(Utf8, LossyConversionReplacesMaximalInvalidSubparts) {
  const std::string r(kReplacement);
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xffz", "a" + r + "z"},
      {"\xc3", r},                                // truncated at the end
      {"\xe2\x82z", r + "z"},                     // a truncated sequence is one replacement
      {"\xe2\x82", r},
      {"x\xf0\x9f", "x" + r},
      {"\xf0\x9f\x98", r},
      {"\xc0\xaf", r + r},                        // overlong: C0 never starts a sequence
      {"\xe0\x80\xaf", r + r + r},                // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},                // encoded surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\x80\x80", r + r},                        // lone continuation bytes
      {"\xe2\xc2\xa0", r + "\xc2\xa0"},           // a valid character right after a broken one survives
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, DecodesEveryScalarValueAndNothingElse) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string bytes = "x";
    bytes += encode(c);
    const Decoded d = decode_at(bytes, 1);
    ASSERT_TRUE(d.valid) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(d.code_point, c);
    ASSERT_EQ(d.length, bytes.size() - 1);
  }
  for (char32_t c = 0xD800; c <= 0xDFFF; ++c) EXPECT_FALSE(decode_at(encode(c), 0).valid);
  const Decoded broken = decode_at("\xe2\x82", 0);
  EXPECT_FALSE(broken.valid);
  EXPECT_EQ(broken.code_point, 0xFFFDu);
  EXPECT_EQ(broken.length, 2u);
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_EQ(white_space_length_at("a\xe3\x80\x80", 1), 3u);
  EXPECT_EQ(white_space_length_at("a\xe3\x80\x80", 2), 0u);  // inside a character
  EXPECT_EQ(white_space_length_at("\xe3\x80", 0), 0u);      // incomplete encoding
  EXPECT_EQ(white_space_length_at("\xc0\xa0", 0), 0u);      // overlong space
  EXPECT_EQ(white_space_length_at(" ", 1), 0u);             // past the end
}

TEST(Utf8, TrimsWhiteSpaceAtBothEnds) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\v\f\r\n", ""},
      {"\xc2\xa0warn\xe3\x80\x80", "warn"},
      {"\xe2\x80\x80\xe2\x80\x8a x \xc2\x85", "x"},
      {"a b", "a b"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not White_Space
      {"\xc2", "\xc2"},                                          // broken bytes stop the trim
      {"x\xe3\x80", "x\xe3\x80"},
      {"x\x80\xc2\xa0", "x\x80"},
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},                // overlong spaces are not spaces
      {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},                // a space followed by a stray byte
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Utf8, CutsAtCharacterBoundaries) {
  std::string name(1023, 'a');
  name += "\xc3\xa9";  // bytes 1024 and 1025 form one character
  name += "bbbbb";
  EXPECT_EQ(cut(name, 1024).size(), 1023u);
  EXPECT_EQ(cut(name, 1025).size(), 1025u);
  EXPECT_EQ(cut("\xe2\x82\xac", 2), "");
  EXPECT_EQ(cut("\xf0\x9f\x98\x80z", 4), "\xf0\x9f\x98\x80");
  EXPECT_EQ(cut("ab", 5), "ab");
  EXPECT_EQ(cut("ab", 0), "");
}

TEST(Utf8, AsciiCaseOnlyFoldsAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_TRUE(ascii_iequals("Safe.Directory", "safe.directory"));
  EXPECT_TRUE(ascii_iequals("EFFICIENCY", "efficiency"));
  EXPECT_FALSE(ascii_iequals("on", "one"));
  EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII, compared as bytes
  EXPECT_FALSE(ascii_iequals("@", "`"));                  // 0x40 and 0x60 differ by the case bit only
  EXPECT_FALSE(ascii_iequals("[", "{"));
  EXPECT_TRUE(ascii_iequals("\xc3\xa9X", "\xc3\xa9x"));
}

}  // namespace
}  // namespace common::utf8
