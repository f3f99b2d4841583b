#include "quarn/query-parser/location.h"

#include <gtest/gtest.h>

#include <string>

#include "quarn/query-parser/tests/describe.h"

namespace quarn_query_parser {
namespace {

using testing::describe;

struct LocationCase {
  std::string_view text;
  std::string_view path;      // for texts without a location: the text left after trimming
  std::string_view location;  // describe() form, or "none"
};

std::string describe_parse(std::string_view text) {
  const auto parsed = location::parse_location(text);
  return std::string(parsed.path) + " | " + (parsed.location ? describe(*parsed.location) : "none");
}

TEST(ParseLocation, Forms) {
  const LocationCase cases[] = {
      // The seven forms.
      {"a:1", "a", "Line 1"},
      {"a:1:2", "a", "Position 1,2"},
      {"a:1-2", "a", "Range 1,0-2,0"},
      {"a(1)", "a", "Line 1"},
      {"a(1,2)", "a", "Position 1,2"},
      {"a:1:2-3", "a", "Range 1,2-1,3"},
      {"a:1:2-3:4", "a", "Range 1,2-3,4"},
      {"main.rs:120:7", "main.rs", "Position 120,7"},
      // Trailing ':', '-' and '(' are dropped first.
      {"a:1:", "a", "Line 1"},
      {"a:1-", "a", "Line 1"},
      {"a:1::", "a", "Line 1"},
      {"a:1--", "a", "Line 1"},
      {"a:1-:(-", "a", "Line 1"},
      {"a(", "a", "none"},
      // The first ':' from the left whose rest parses wins, so paths may hold ':'.
      {"a:b:1", "a:b", "Line 1"},
      {"a:1:2:3", "a:1", "Position 2,3"},
      {"a:1-2:3", "a:1-2", "Line 3"},
      {"C:\\x:1", "C:\\x", "Line 1"},
      {"a:b:c:d:e:1:2", "a:b:c:d:e", "Position 1,2"},
      {"x:y:z:1:2-3:4", "x:y:z", "Range 1,2-3,4"},
      // Reversed spans fall back to their start.
      {"a:5-3", "a", "Line 5"},
      {"a:3-3", "a", "Range 3,0-3,0"},
      {"a:1:2-1", "a", "Line 1"},
      {"a:2:5-2:3", "a", "Position 2,5"},
      {"a:2:5-2:5", "a", "Range 2,5-2,5"},
      {"a:1:2--3", "a", "Line 1"},
      {"a:-5--3", "a:-5--3", "none"},
      {"a:1:-5--3", "a:1:-5--3", "none"},
      // Numbers: signed 32-bit as typed.
      {"a:-1", "a", "Line -1"},
      {"a:+1", "a", "Line 1"},
      {"a:01", "a", "Line 1"},
      {"a:0", "a", "Line 0"},
      {"a:2147483647", "a", "Line 2147483647"},
      {"a:-2147483648", "a", "Line -2147483648"},
      {"a:00000000000000000000002147483647", "a", "Line 2147483647"},
      {"a:2147483648", "a:2147483648", "none"},
      {"a:-2147483649", "a:-2147483649", "none"},
      {"a:99999999999999999999999", "a:99999999999999999999999", "none"},
      {"a:3--5", "a:3--5", "none"},
      {"a:-1-2", "a:-1-2", "none"},
      {"a:1-2-3", "a:1-2-3", "none"},
      {"a:1x", "a:1x", "none"},
      {"a: 1", "a: 1", "none"},
      {"a:1 ", "a:1 ", "none"},
      {"a:+-1", "a:+-1", "none"},
      {"a:++1", "a:++1", "none"},
      {"a:+", "a:+", "none"},
      // Parenthesis form.
      {"a(1, 2)", "a(1, 2)", "none"},
      {"a(1,2,3)", "a(1,2,3)", "none"},
      {"a()", "a()", "none"},
      {"a(,2)", "a(,2)", "none"},
      {"a(1,)", "a(1,)", "none"},
      {"a(1-2)", "a(1-2)", "none"},
      {"a(1))", "a", "Line 1"},
      {"a((1))", "a(", "Line 1"},
      {"a(1)(2)", "a(1)", "Line 2"},
      {"a:1(2)", "a:1", "Line 2"},
      {"a(1):2", "a(1)", "Line 2"},
      {"a(12)b(3)", "a(12)b", "Line 3"},
      {"a(-1,+2)", "a", "Position -1,2"},
      // Empty paths.
      {":12", "", "Line 12"},
      {"(1,2)", "", "Position 1,2"},
      {"12", "12", "none"},
      {"12:3", "12", "Line 3"},
      {"", "", "none"},
      {":", "", "none"},
      {"-", "", "none"},
      {"(", "", "none"},
      {")", ")", "none"},
      {"::-(", "", "none"},
  };
  for (const auto& c : cases) {
    const auto parsed = location::parse_location(c.text);
    EXPECT_EQ(describe_parse(c.text),
              std::string(c.path) + " | " + std::string(c.location))
        << "text: '" << c.text << "'";
    // The path is always a view into the argument, starting where it starts.
    EXPECT_EQ(parsed.path.data(), c.text.data()) << c.text;
  }
}

TEST(ParseLocation, PairSplitsAtEveryOccurrence) {
  using location::parse_pair;
  EXPECT_EQ(parse_pair("1:2", ':'), (std::pair{1, 2}));
  EXPECT_EQ(parse_pair("-1,+2", ','), (std::pair{-1, 2}));
  EXPECT_EQ(parse_pair("1:2:3", ':'), std::nullopt);
  EXPECT_EQ(parse_pair("1", ':'), std::nullopt);
  EXPECT_EQ(parse_pair(":2", ':'), std::nullopt);
  EXPECT_EQ(parse_pair("1:", ':'), std::nullopt);
  EXPECT_EQ(parse_pair("1-2", ':'), std::nullopt);
}

TEST(ParseLocation, LongColonRunsStayLinear) {
  // Only the last three colons can start a location; a long run of colon-separated words must not
  // make every colon rescan the rest of the text.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "a:";
  text += "7:8";
  const auto parsed = location::parse_location(text);
  ASSERT_TRUE(parsed.location);
  EXPECT_EQ(describe(*parsed.location), "Position 7,8");
  EXPECT_EQ(parsed.path.size(), text.size() - 4);

  std::string no_location(400000, ':');
  no_location.insert(0, "x");
  no_location += "y";
  EXPECT_FALSE(location::parse_location(no_location).location);
}

}  // namespace
}  // namespace quarn_query_parser
