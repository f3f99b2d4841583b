// Matching of several query parts over a plain list: the primary-part rule, merged scores and end columns,
// the cap on the parts that take part and the abort flag.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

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

// A query of thousands of words costs at most kMaxMatchedParts passes over the list, and its answer is
// the one of its first kMaxMatchedParts words; a set abort flag ends the passes with no match.
TEST_F(MatchPartsTest, ManyWordsAreCappedAndAbortStopsThePasses) {
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) paths.push_back("dir" + std::to_string(i % 7) + "/f0_" + std::to_string(i) + ".txt");
  struct Run {
    std::vector<fuzzy::Match> matches;
    std::size_t fetched = 0;
    bool first_pass_ran = false;
  };
  auto run = [&](std::size_t words, std::atomic<bool>* abort, bool abort_on_first_fetch = false) {
    std::vector<std::string_view> texts(words, "f0");
    quarn_query_parser::FuzzyQuery q;
    q.value = quarn_query_parser::FuzzyQuery::Parts{texts};
    const auto parts = usable_parts(q);
    const auto config = search_matcher_config(parts, 2);
    std::atomic<std::size_t> fetched{0};
    auto fetch = [&](std::size_t i, std::span<char, kMaxPathBytes> buf) -> std::optional<std::string_view> {
      if (fetched.fetch_add(1) == 0 && abort_on_first_fetch) abort->store(true);
      std::memcpy(buf.data(), paths[i].data(), paths[i].size());
      return std::string_view(buf.data(), paths[i].size());
    };
    Run r;
    r.matches = match_fuzzy_parts(*pool, 0, parts, config, paths.size(), fetch, abort, nullptr, &r.first_pass_ran);
    r.fetched = fetched.load();
    return r;
  };
  const Run capped = run(kMaxMatchedParts, nullptr);
  ASSERT_EQ(capped.matches.size(), paths.size());
  EXPECT_EQ(capped.fetched, kMaxMatchedParts * paths.size());
  EXPECT_TRUE(capped.first_pass_ran);
  const Run many = run(3000, nullptr);
  EXPECT_EQ(many.fetched, kMaxMatchedParts * paths.size());
  ASSERT_EQ(many.matches.size(), capped.matches.size());
  for (std::size_t i = 0; i < many.matches.size(); ++i) {
    EXPECT_EQ(many.matches[i].index, capped.matches[i].index);
    EXPECT_EQ(many.matches[i].score, capped.matches[i].score);
  }

  std::atomic<bool> abort{true};
  const Run before = run(3000, &abort);
  EXPECT_TRUE(before.matches.empty());
  EXPECT_EQ(before.fetched, 0u);
  EXPECT_FALSE(before.first_pass_ran);
  abort = false;
  const Run during = run(3000, &abort, true);
  EXPECT_TRUE(during.matches.empty());
  EXPECT_EQ(during.fetched, paths.size()) << "only the pass that was running when the flag was set";
  EXPECT_TRUE(during.first_pass_ran);
}

// The hit test sees each match of the first pass once, with its working index and haystack, and drops
// those it refuses before any later part is matched; paths the first part rejects never reach it.
TEST_F(MatchPartsTest, HitTestSeesFirstPassMatches) {
  const std::vector<std::string_view> parts{"xy", "foobar"};
  const auto config = search_matcher_config(parts, 0);
  auto fetch = [&](std::size_t i, std::span<char, kMaxPathBytes> buf) -> std::optional<std::string_view> {
    std::memcpy(buf.data(), list[i].data(), list[i].size());
    return std::string_view(buf.data(), list[i].size());
  };
  std::mutex mutex;
  std::vector<std::size_t> asked;
  const HitTest keep = [&](std::size_t i, std::string_view path) {
    std::lock_guard lock(mutex);
    EXPECT_EQ(path, list[i]);
    asked.push_back(i);
    return i != 0;
  };
  const auto matches = match_fuzzy_parts(*pool, 0, parts, config, list.size(), fetch, nullptr, &keep);
  std::sort(asked.begin(), asked.end());
  // "foobar" (the longer part, matched first) is a subsequence of every path but "xy.txt"; the refused
  // first path is gone, the others hold "xy" too.
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 3}));
  std::vector<std::uint32_t> kept;
  for (const auto& m : matches) kept.push_back(m.index);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::uint32_t>{1, 3}));
}

}  // namespace
}  // namespace quarn_search::score
