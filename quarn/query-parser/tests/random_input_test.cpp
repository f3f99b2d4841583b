// Seeded random inputs for every search kind and for the location parser: no out-of-bounds read (each
// input sits in a heap block of exactly its size, so the sanitizer build catches any overread), no
// endless loop, and the structural promises of a parse hold. Bounded and reproducible: a failure names
// the round, and the seed is fixed.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/query-parser/location.h"
#include "quarn/query-parser/parser.h"
#include "quarn/query-parser/unicode.h"

namespace quarn_query_parser {
namespace {

constexpr int kRounds = 60000;

// Pieces that reach every rule: operators, location punctuation, white space of every width, escapes,
// numbers at the 32-bit edges, multi-byte letters, invalid UTF-8 and NUL.
const std::string_view kPieces[] = {
    "*", "?", "[", "]", "{", "}", ",", ".", ":", "-", "+", "(", ")", "/", "\\", "!", "*.", "**",
    "rs", "a", "Z", "0", "1", "12", "2147483647", "2147483648", "-2147483648", "type:", "git:", "st:",
    "g:", "status:", "modified", "clean", "u", " ", "\t", "\n", "\u00A0", "\u3000", "\u2028", "\u1680",
    "é", "日", "١", "\xC2", "\xE3\x80", "\xFF", std::string_view("\0", 1), "x.verylongex", "foo.rs"};

class Input {
 public:
  // Copies `text` into a heap block of exactly its size (no terminator, no slack).
  explicit Input(const std::string& text) : size_(text.size()), data_(new char[text.size() ? text.size() : 1]) {
    std::copy(text.begin(), text.end(), data_.get());
  }
  std::string_view view() const { return {data_.get(), size_}; }
  bool contains(std::string_view part) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(data_.get());
    const auto at = reinterpret_cast<std::uintptr_t>(part.data());
    return part.empty() ? (at >= begin && at <= begin + size_) || part.data() == nullptr
                        : at >= begin && at + part.size() <= begin + size_;
  }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

std::string random_text(std::mt19937_64& rng) {
  std::string text;
  const int mode = static_cast<int>(rng() % 3);
  const int length = static_cast<int>(rng() % 48);
  for (int i = 0; i < length; ++i) {
    if (mode == 0) {
      text.push_back(static_cast<char>(rng() & 0xFF));  // arbitrary bytes
    } else {
      text += kPieces[rng() % std::size(kPieces)];
    }
  }
  return text;
}

void check_constraint(const Constraint& c, const Input& input, bool inside_not, const std::string& what) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Constraint::Not>) {
          EXPECT_FALSE(inside_not) << "nested Not for " << what;
          check_constraint(v.inner(), input, true, what);
        } else if constexpr (std::is_same_v<T, Constraint::GitStatus>) {
          EXPECT_LE(static_cast<int>(v.filter), 3) << what;
        } else if constexpr (std::is_same_v<T, Constraint::Parts> || std::is_same_v<T, Constraint::Exclude>) {
          ADD_FAILURE() << "the parser never builds Parts or Exclude: " << what;
        } else {
          if constexpr (std::is_same_v<T, Constraint::Text>) {
            EXPECT_TRUE(inside_not) << "Text outside a Not: " << what;
          }
          EXPECT_TRUE(input.contains(v.text)) << "payload outside the input: " << what;
          EXPECT_FALSE(unicode::contains_white_space(v.text)) << what;
        }
      },
      c.value);
}

template <ParserConfig C>
void check_parse(const Input& input, const std::string& what) {
  const C config;
  const QuarnQuery query = parser::parse_query(config, input.view());
  EXPECT_EQ(query.raw_query.data(), input.view().data()) << what;
  EXPECT_EQ(query.raw_query.size(), input.view().size()) << what;
  for (const auto& c : query.constraints) check_constraint(c, input, false, what);
  for (auto text : query.fuzzy_query.texts()) {
    EXPECT_TRUE(input.contains(text)) << what;
    EXPECT_FALSE(unicode::contains_white_space(text)) << what;
  }
  if (const auto* parts = std::get_if<FuzzyQuery::Parts>(&query.fuzzy_query.value)) {
    EXPECT_GE(parts->parts.size(), 2u) << what;
  }
  if (!C::takes_location) {
    EXPECT_FALSE(query.location) << what;
  }
  EXPECT_LE(query.grep_text().size(), input.view().size()) << what;
  EXPECT_EQ(parser::parse_query(config, input.view()), query) << "not deterministic: " << what;
}

TEST(RandomInput, EveryKindAndLocation) {
  std::mt19937_64 rng(0x9e3779b97f4a7c15ULL);
  for (int round = 0; round < kRounds; ++round) {
    const Input input(random_text(rng));
    const std::string what = std::string("round ").append(std::to_string(round));
    check_parse<GrepConfig>(input, what);
    check_parse<AiGrepConfig>(input, what);
    check_parse<FileSearchConfig>(input, what);
    check_parse<DirSearchConfig>(input, what);
    check_parse<MixedSearchConfig>(input, what);

    for (const auto& c : parser::parse_constraints(input.view())) check_constraint(c, input, false, what);

    const auto parsed = location::parse_location(input.view());
    EXPECT_EQ(parsed.path.data(), input.view().data()) << what;
    EXPECT_LE(parsed.path.size(), input.view().size()) << what;
    if (parsed.location) {
      EXPECT_LT(parsed.path.size(), input.view().size()) << what;
    }
    if (::testing::Test::HasFailure()) {
      FAIL() << "stopping at " << what << " (input " << ::testing::PrintToString(std::string(input.view())) << ")";
    }
  }
}

}  // namespace
}  // namespace quarn_query_parser
