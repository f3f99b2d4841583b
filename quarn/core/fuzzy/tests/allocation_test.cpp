// Scoring a haystack allocates nothing but the positions it returns: matrices, carry rows and tables belong
// to the kind and are reused.

#include <gtest/gtest.h>

#include "common/testing/counting_allocator.h"
#include "quarn/core/fuzzy/fuzzy.h"
#include "quarn/core/fuzzy/tests/test_support.h"

namespace quarn_search::neo_plinket {
namespace {

// Every combination of text rules and lane width is measured. The counter is read before and after
// each stretch of work and the difference is checked, so what the setup allocates does not count.
TEST(Allocation, MatrixAndWalkAllocateNothingPerHaystack) {
  for (bool unicode : {false, true}) {
    for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
      SingleKind k = test::fuzzy_kind("fooé", width, unicode);
      // 920 bytes in all: 20 for the path, where é takes two, and 900 of filler.
      const std::string hay = "src/fooé/foo_bar.rs" + std::string(900, 'x');
      ScoreMatrixRecord& m = k.fuzzy()->matrix;
      std::vector<std::uint32_t> positions;
      // The needle is 5 bytes long, so 16 slots hold its positions without growth. clear() keeps
      // that capacity, and without the reserve the vector's own growth would be counted.
      positions.reserve(16);
      long before = static_cast<long>(common::testing::allocations());
      // Ten passes over the same matrix record, so even one allocation per haystack shows up as a
      // difference of ten.
      for (int i = 0; i < 10; ++i) {
        positions.clear();
        using common::simd::Native;
        if (width == LaneWidth::U8) {
          auto best = unicode ? fill_score_matrix<Native, std::uint8_t, true>(m, test::bytes(hay), hay.size(), true)
                              : fill_score_matrix<Native, std::uint8_t, false>(m, test::bytes(hay), hay.size(), true);
          if (unicode)
            trace_alignment<Native, std::uint8_t, true>(m, test::bytes(hay), hay.size(), best, 0, NoTypoLimit{}, positions);
          else
            trace_alignment<Native, std::uint8_t, false>(m, test::bytes(hay), hay.size(), best, 0, NoTypoLimit{}, positions);
        } else {
          auto best = unicode ? fill_score_matrix<Native, std::uint16_t, true>(m, test::bytes(hay), hay.size(), true)
                              : fill_score_matrix<Native, std::uint16_t, false>(m, test::bytes(hay), hay.size(), true);
          if (unicode)
            trace_alignment<Native, std::uint16_t, true>(m, test::bytes(hay), hay.size(), best, 0, NoTypoLimit{}, positions);
          else
            trace_alignment<Native, std::uint16_t, false>(m, test::bytes(hay), hay.size(), best, 0, NoTypoLimit{}, positions);
        }
        EXPECT_FALSE(positions.empty());
      }
      EXPECT_EQ(static_cast<long>(common::testing::allocations()) - before, 0);

      // The 300-byte string allocates for itself, so it is built before the counter is read again.
      const std::string unrelated(300, 'y');
      before = static_cast<long>(common::testing::allocations());
      auto none = match_one_indices(k, unrelated, 0);  // matches with score 0: nothing to return
      EXPECT_EQ(static_cast<long>(common::testing::allocations()) - before, 0);
      ASSERT_TRUE(none);
      before = static_cast<long>(common::testing::allocations());
      auto some = match_one_indices(k, hay, 0);
      // Exactly one also rules out regrowth: each growth step of the vector would add another
      // allocation.
      EXPECT_EQ(static_cast<long>(common::testing::allocations()) - before, 1);  // the positions vector only
      ASSERT_TRUE(some);
      EXPECT_FALSE(some->indices.empty());
    }
  }
}

TEST(Allocation, ScoreListAllocatesNothingPerHaystack) {
  std::vector<std::string> hays;
  for (int i = 0; i < 64; ++i) hays.push_back("src/module_" + std::to_string(i) + "/foo_bar_baz.rs");
  // 806 bytes and no underscore, so one character of the needle has no counterpart here.
  hays.push_back(std::string(800, 'q') + "foobar");
  std::vector<std::string_view> views(hays.begin(), hays.end());
  // nullopt and 0 differ: the first leaves has_max_typos at 0, the second sets a budget that
  // permits no typo.
  std::vector<std::optional<std::uint16_t>> budgets{std::nullopt, 0, 1, 2, 4};
  for (auto budget : budgets) {
    // Mode 4 builds a substring kind, since values above 3 map to Substring.
    for (std::uint8_t mode : {0, 4}) {
      MatcherConfig config;
      config.has_max_typos = budget ? 1 : 0;
      config.max_typos = budget.value_or(0);
      config.match_mode = mode;
      Needle n;
      n.text = "foo_bar";
      SingleKind k = build_single_kind(n, config);
      std::vector<Match> out;
      // Room for twice the 65 haystacks, so appending matches cannot reallocate inside the
      // measured stretch.
      out.reserve(2 * views.size());
      match_list_single(k, views, out);  // scratch of the larger budgets settles on the first call
      out.clear();
      long before = static_cast<long>(common::testing::allocations());
      match_list_single(k, views, out);
      // The one-haystack form is measured in the same stretch, on the same kind and so the same
      // scratch.
      for (std::string_view h : views) (void)match_one(k, h, 0);
      EXPECT_EQ(static_cast<long>(common::testing::allocations()) - before, 0) << int(mode) << " " << budget.value_or(99);
      // Guards against an empty pass: zero allocations would mean little if nothing had matched.
      EXPECT_FALSE(out.empty());
    }
  }
}

}  // namespace
}  // namespace quarn_search::neo_plinket
