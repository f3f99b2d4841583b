#include "common/jsonl/escape.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

// Every writer of JSON text shares this escaper; a second JSON implementation must agree on valid UTF-8.
TEST(WriteJsonString, MatchesAJsonLibraryOnValidUtf8ThroughAnySink) {
  std::vector<std::string> inputs = {"", "/", "a\"b\\c/d", "caf\xc3\xa9", "\xf0\x9f\x98\x80 \xe2\x82\xac", "\x7f\x7f",
                                     std::string("x\0y", 3), "tab\there\r\n", "\\u0041"};
  for (int c = 0; c < 0x80; ++c) inputs.push_back(std::string(1, static_cast<char>(c)));
  for (int c = 0; c < 0x20; ++c) inputs.push_back("ab" + std::string(2, static_cast<char>(c)) + "cd");
  for (const std::string& in : inputs) {
    SCOPED_TRACE(nlohmann::json(in).dump());
    const std::string expected = nlohmann::json(in).dump();
    std::string appended;
    append_json_string(appended, in);
    EXPECT_EQ(appended, expected);
    std::vector<std::string> pieces;
    write_json_string([&](std::string_view piece) { pieces.emplace_back(piece); }, in);
    std::string joined;
    for (const auto& p : pieces) {
      EXPECT_FALSE(p.empty());
      joined += p;
    }
    EXPECT_EQ(joined, expected);
  }
}

TEST(WriteJsonString, PassesInvalidUtf8ThroughUnchanged) {
  // Callers that promise UTF-8 to their peer make the text lossy first; the escaper itself never alters it.
  for (const std::string in : {"\xff", "\xc3", "a\xc3(b", "\xed\xa0\x80", "\xc0\xaf"}) {
    std::string out;
    write_json_string([&](std::string_view piece) { out.append(piece); }, in);
    EXPECT_EQ(out, "\"" + in + "\"");
  }
}

}  // namespace
}  // namespace common::jsonl
