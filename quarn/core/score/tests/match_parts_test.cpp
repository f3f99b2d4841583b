// Matching of several query parts over a plain list: the primary-part rule, merged scores and end columns.
#include <gtest/gtest.h>

#include <cstring>

#include "quarn/core/score/match_parts.h"
#include "quarn/core/score/tests/score_fixture.h"

namespace quarn_search::score {
namespace {

class MatchPartsTest : public ::testing::Test {
 protected:
  std::unique_ptr<ThreadPool> pool = testing::make_pool(2);
  std::vector<std::string> list{"src/xy/foobar.rs", "lib/foobar_xy.rs", "xy.txt", "docs/foo/bar/xy"};

  std::vector<fuzzy::Match> match(std::vector<std::string_view> parts) {
    const auto config = search_matcher_config(parts, 2);
    auto fetch = [&](std::size_t i, std::span<char, kMaxPathBytes> buf) -> std::optional<std::string_view> {
      std::memcpy(buf.data(), list[i].data(), list[i].size());
      return std::string_view(buf.data(), list[i].size());
    };
    return match_fuzzy_parts(*pool, 0, parts, config, list.size(), fetch);
  }
  const fuzzy::Match* find(const std::vector<fuzzy::Match>& v, std::uint32_t index) {
    for (const auto& m : v)
      if (m.index == index) return &m;
    return nullptr;
  }
};

TEST_F(MatchPartsTest, MergedScoresAndEndColumns) {
  const auto xy = match({"xy"}), foobar = match({"foobar"}), rs = match({"rs"});
  // Two parts, the second longer: it is matched first, yet end columns stay those of the first part.
  const auto both = match({"xy", "foobar"});
  ASSERT_FALSE(both.empty());
  for (const auto& m : both) {
    const fuzzy::Match* a = find(xy, m.index);
    const fuzzy::Match* b = find(foobar, m.index);
    ASSERT_TRUE(a && b) << list[m.index];
    EXPECT_EQ(m.end_column, a->end_column) << list[m.index];
    EXPECT_EQ(m.score, (a->score + b->score) / 2);
    EXPECT_EQ(m.exact, a->exact && b->exact);
  }
  // Three parts: the running value is ((s1 + s2) / 3 + s3) / 3.
  for (const auto& m : match({"xy", "foobar", "rs"})) {
    const fuzzy::Match* a = find(xy, m.index);
    const fuzzy::Match* b = find(foobar, m.index);
    const fuzzy::Match* c = find(rs, m.index);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(m.score, ((a->score + b->score) / 3 + c->score) / 3);
    EXPECT_EQ(m.end_column, a->end_column);
  }
  EXPECT_TRUE(match({}).empty());
}

}  // namespace
}  // namespace quarn_search::score
