// A prefilter runs on every haystack of every search: it allocates nothing, and the general forms' typo
// scratch grows only when a kind meets a larger budget for the first time.
#include <gtest/gtest.h>

#include "common/testing/counting_allocator.h"
#include "quarn/core/fuzzy/prefilter/match_indices_with_typo_limit.h"
#include "quarn/core/fuzzy/tests/prefilter_support.h"

namespace quarn_search::neo_plinket::test {
namespace {

TEST(PrefilterAllocation, NothingPerHaystack) {
  const std::vector<std::string> hays = {"src/main.rs", "",  "x", std::string(5000, 'q') + "abcé", "abcdefé",
                                         "éé€€" + std::string(40, 'z'), std::string(33, 'a')};
  for (bool unicode : {false, true}) {
    for (std::uint16_t k : {0, 1, 2, 3, 7}) {
      SingleKind kind = typo_kind("abcdefé", k, unicode);
      for (Form form : {Form::Production, Form::General}) {
        run_prefilter<common::simd::Native>(kind, bytes(hays[0]), hays[0].size(), form);  // sizes the scratch
        const std::size_t before = common::testing::allocations();
        int passes = 0;
        for (int round = 0; round < 20; ++round)
          for (const std::string& h : hays) passes += run_prefilter<common::simd::Native>(kind, bytes(h), h.size(), form) ? 1 : 0;
        EXPECT_EQ(common::testing::allocations() - before, 0u) << "unicode " << unicode << " k " << k;
        EXPECT_GT(passes, 0);
      }
      // A rejected haystack costs the kernels nothing either (with k = 7 the seven characters of the
      // character-rule needle all may be typos, so nothing is rejected there).
      if (unicode && k == 7) continue;
      const std::string miss(300, 'y');
      const std::size_t before = common::testing::allocations();
      EXPECT_FALSE(match_indices_with_typo_limit(kind, miss, 0));
      EXPECT_EQ(common::testing::allocations() - before, 0u);
    }
  }
}

}  // namespace
}  // namespace quarn_search::neo_plinket::test
