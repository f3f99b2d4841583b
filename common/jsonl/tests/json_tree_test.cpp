/*
 * Pins down what read_json() returns for good and bad texts: the tree, number kinds, decoded
 * strings, and error kinds with their columns. The tables run each row through the same checks and
 * print its text on failure. An error inside the value fails the whole read, whereas bytes after a
 * complete value leave a usable document with trailing set.
 */
#include "common/jsonl/json_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace common::jsonl {
namespace {

using E = JsonErrorKind;
using K = JsonNode::Kind;

TEST(ReadJson, KeepsMembersInOrderWithDuplicates) {
  auto doc = read_json(R"( {"b":1,"a":[true,null,"x"],"b":{"c":-2}} )");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->trailing);
  // The leading space is column 1 and the outer closing brace column 41; the final space is not
  // counted.
  EXPECT_EQ(doc->end_column, 41u);
  const JsonNode& root = doc->root;
  ASSERT_EQ(root.kind, K::Object);
  ASSERT_EQ(root.members.size(), 3u);
  EXPECT_EQ(root.members[0].first, "b");
  EXPECT_EQ(root.members[1].first, "a");
  EXPECT_EQ(root.members[2].first, "b");
  const auto& a = root.members[1].second.items;
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(a[0].kind == K::Boolean && a[0].boolean);
  EXPECT_EQ(a[1].kind, K::Null);
  EXPECT_EQ(a[2].string, "x");
  EXPECT_EQ(root.members[2].second.members[0].second.integer, -2);
}

// The long rows sit at the edges of the integer ranges: 2^64 - 1 is still Unsigned, while 2^64 and
// one below the smallest signed 64-bit value are Float. 1e-400 underflows to 0 without an error.
TEST(ReadJson, Numbers) {
  struct Row {
    const char* text;
    K kind;
    double value;
  } rows[] = {
      {"0", K::Unsigned, 0},  {"-0", K::Unsigned, 0},   {"18446744073709551615", K::Unsigned, 18446744073709551615.0},
      {"-5", K::Integer, -5}, {"1.5", K::Float, 1.5},   {"18446744073709551616", K::Float, 18446744073709551616.0},
      {"2E2", K::Float, 200}, {"-9223372036854775809", K::Float, -9223372036854775809.0}, {"1e-400", K::Float, 0},
  };
  for (const auto& r : rows) {
    auto doc = read_json(r.text);
    ASSERT_TRUE(doc) << r.text;
    const JsonNode& n = doc->root;
    EXPECT_EQ(n.kind, r.kind) << r.text;
    // As doubles 2^64 - 1 and 2^64 are equal, so only the kind check tells those rows apart.
    const double got = n.kind == K::Unsigned ? static_cast<double>(n.unsigned_)
                       : n.kind == K::Integer ? static_cast<double>(n.integer)
                                              : n.floating;
    EXPECT_EQ(got, r.value) << r.text;
  }
}

TEST(ReadJson, StringEscapesDecodeToUtf8) {
  auto doc = read_json(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000z")");
  ASSERT_TRUE(doc);
  // The length is explicit because of the NUL: nine single bytes, two for U+00E9, four for
  // U+1F600, then NUL and z make 17.
  EXPECT_EQ(doc->root.string, std::string("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0z", 17));
}

// A text that ends too early is reported one past its last byte, so "[1," gives 4. An unexpected
// token is reported at its last byte: the string in [1"e-" spans columns 3 to 6 and gives 6. A
// lone high surrogate shows only at the byte after it, column 8, while a lone low one fails at its
// own last digit, column 7.
TEST(ReadJson, ErrorKindsAndColumns) {
  struct Row {
    std::string text;
    E kind;
    std::size_t column;
  } rows[] = {
      {"", E::EofInValue, 1},
      {"{\"a\":", E::EofInValue, 6},
      {"[1,", E::EofInValue, 4},
      {"{", E::EofInObject, 2},
      {"{\"a\":1", E::EofInObject, 7},
      {"[1", E::EofInArray, 3},
      {"\"abc", E::EofInString, 5},
      {"[1,]", E::ExpectedValue, 4},
      {"{\"a\":}", E::ExpectedValue, 6},
      {"x", E::InvalidLiteral, 1},
      {"tru", E::InvalidLiteral, 4},
      {"\xEF\xBB\xBF{}", E::InvalidLiteral, 1},  // no byte order mark
      {"{3:3}", E::KeyMustBeString, 2},
      {"{10}", E::KeyMustBeString, 3},  // at the unexpected token's last byte
      {"{\"a\",1}", E::ExpectedColon, 5},
      {"{\"a\":1 2}", E::ExpectedCommaOrObjectEnd, 8},
      {"[1\"e-\"", E::ExpectedCommaOrArrayEnd, 6},
      {"\"a\x01\"", E::ControlCharacterInString, 3},
      {"\"a\\x\"", E::InvalidEscape, 4},
      {"\"\\u12\"", E::InvalidEscape, 6},
      {"\"\\", E::InvalidEscape, 3},
      {"\"\\ud800\"", E::LoneSurrogate, 8},
      {"\"\\udc00\"", E::LoneSurrogate, 7},
      {"\"\\ud800\\u0041\"", E::LoneSurrogate, 13},
      {"\"\xff\"", E::InvalidUtf8InString, 2},
      {"\"\xc0\xaf\"", E::InvalidUtf8InString, 2},
      {"-", E::InvalidNumber, 2},
      {"1.x", E::InvalidNumber, 3},
      {"1e+", E::InvalidNumber, 4},
      {"1e400", E::NumberOutOfRange, 5},
      {std::string(128, '['), E::DepthLimit, 128},
  };
  for (const auto& r : rows) {
    auto doc = read_json(r.text);
    ASSERT_FALSE(doc) << r.text;
    EXPECT_EQ(doc.error().kind, r.kind) << r.text;
    EXPECT_EQ(doc.error().column, r.column) << r.text;
  }
  // 127 levels are still accepted; the 128th bracket in the table fails.
  EXPECT_TRUE(read_json(std::string(127, '[') + std::string(127, ']')));
}

// Explicit lengths keep the NUL bytes in the text. In 01 the zero is a complete value, which makes
// the 1 trailing at column 2. No-break space and form feed are not JSON white space.
TEST(ReadJson, AnyByteAfterTheValueIsTrailing) {
  struct Row {
    std::string text;
    std::size_t end, column;
  } rows[] = {
      {std::string("{\"version\":3}\0zzz", 17), 13, 14},
      {std::string("[1]\0", 4), 3, 4},
      {"{} x", 2, 4},
      {"01", 1, 2},
      {"\"a\" \"b\"", 3, 5},
      {"{}\xC2\xA0", 2, 3},
      {"{}\f", 2, 3},
  };
  for (const auto& r : rows) {
    auto doc = read_json(r.text);
    ASSERT_TRUE(doc) << r.text;
    ASSERT_TRUE(doc->trailing) << r.text;
    EXPECT_EQ(doc->trailing->kind, E::TrailingCharacters);
    EXPECT_EQ(doc->end_column, r.end) << r.text;
    EXPECT_EQ(doc->trailing->column, r.column) << r.text;
  }
  auto spaced = read_json(" {} \t\r\n");
  ASSERT_TRUE(spaced);
  EXPECT_FALSE(spaced->trailing);
  EXPECT_EQ(spaced->end_column, 3u);
}

}  // namespace
}  // namespace common::jsonl
