#include "common/jsonl/line_reader.h"
#include "common/utf8/utf8.h"

#include <gtest/gtest.h>

namespace common::jsonl {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

TEST(LossyUtf8, ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in;
    std::string out;
    bool valid;
  };
  const std::string r(kReplacement);
  const Case cases[] = {
      {"abc", "abc", true},
      {"\xc3\xa9", "\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
      {"a\xffz", "a" + r + "z", false},
      {"\xc3", r, false},                      // truncated at the end
      {"\xe2\x82z", r + "z", false},           // truncated 3-byte sequence is one replacement
      {"\xc0\xaf", r + r, false},              // overlong: C0 never starts a sequence
      {"\xed\xa0\x80", r + r + r, false},      // encoded surrogate
      {"\xf4\x90\x80\x80", r + r + r + r, false},  // above U+10FFFF
      {"\x80\x80", r + r, false},              // lone continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::utf8::to_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(common::utf8::is_valid(c.in), c.valid) << c.in;
  }
}

TEST(TrimAsciiWhitespace, KeepsVerticalTab) {
  EXPECT_EQ(trim_ascii_whitespace(" \t\r\n\f{}\r\n"), "{}");
  EXPECT_EQ(trim_ascii_whitespace("\v{}\v"), "\v{}\v");
  EXPECT_EQ(trim_ascii_whitespace(" \t "), "");
}

}  // namespace
}  // namespace common::jsonl
