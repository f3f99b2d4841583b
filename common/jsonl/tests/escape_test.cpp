#include "common/jsonl/escape.h"

#include <gtest/gtest.h>

namespace common::jsonl {
namespace {

TEST(AppendJsonString, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain/name.txt", R"("plain/name.txt")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xff", "\"\xff\""},  // bytes are not validated here
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_json_string(out, c.in);
    EXPECT_EQ(out, "x" + c.out) << c.in;
  }
}

}  // namespace
}  // namespace common::jsonl
