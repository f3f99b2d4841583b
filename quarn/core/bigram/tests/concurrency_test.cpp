// Queries while a build rewrites the files' binary bits and the overlay is updated.
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarn/core/bigram/bigram_query.h"
#include "quarn/core/bigram/ranked_files.h"
#include "quarn/core/bigram/regex_plan.h"
#include "quarn/core/bigram/tests/corpus.h"

namespace quarn_search::bigram {
namespace {

// Races four rebuilds over the corpus against overlay edits and two query threads, which keep
// using the first filter. The builder sets `done` after its last rebuild, and the writer and both
// query loops run until they see it. Every tenth file holds "needle" and is never edited, so its
// bit must be set in each literal answer whatever the other threads are doing.
TEST(BigramConcurrency, QueriesDuringBuildsAndOverlayUpdates) {
  testing::Corpus c;
  c.reserve(600);
  for (int i = 0; i < 600; ++i)
    c.add(fmt::format("d{}/f{}", i % 7, i), i % 10 == 0 ? fmt::format("needle {} here", i) : fmt::format("hay {}", i));
  auto first = c.build();
  ASSERT_TRUE(first);
  const BigramFilter filter = std::move(*first);
  BigramOverlay overlay(600);
  GrepSearchOptions options;
  options.max_file_size = 1 << 20;
  options.page_size = 50;

  std::atomic<bool> done{false};
  std::thread builder([&] {
    for (int k = 0; k < 4; ++k) {
      auto again = c.build();
      EXPECT_TRUE(again);
    }
    release_thread_buffers(testing::test_pool());
    done.store(true);
  });
  std::thread writer([&] {
    for (std::size_t k = 0; !done.load(); ++k) {
      // Stays in 1..599 and jumps by 7: k = 0, 1, 2 give files 1, 8, 15, while k = 7 gives 50,
      // which is skipped.
      const std::size_t f = 1 + (k * 7) % 599;
      if (f % 10 == 0) continue;  // leave the needle files alone
      if (k % 3 == 0)
        overlay.forget_file(f);
      else
        overlay.record_change(f, k % 2 ? "a needle now" : "nothing");
    }
  });
  auto query = [&] {
    const auto plan = plan_for_regex("need(le|ed)");
    while (!done.load()) {
      // Held to the end of the iteration, so the candidates, the overlay merge and the ranking all
      // fall under one lock.
      auto lock = overlay.read_lock();
      auto bits = candidates_for_literals(&filter, &overlay, std::vector<std::string_view>{"needle"});
      ASSERT_TRUE(bits);
      for (std::size_t f = 0; f < 600; f += 10) ASSERT_TRUE(((*bits)[f / 64] >> (f % 64)) & 1u) << f;
      ASSERT_TRUE(plan);
      auto regex_bits = plan->evaluate(filter);
      if (regex_bits) apply_overlay(*regex_bits, &overlay);
      std::span<const FileItem> files = c.files();
      RankedFiles ranked = RankedFiles::make({files, files.size(), {}, nullptr, &*bits,
                                              covered_count(&filter, &overlay, files.size()), &options,
                                              PathStores{c.store(), {}}, &testing::test_pool()});
      // A lower bound: the 60 needle files are fixed, but the writer may have given others "a
      // needle now".
      ASSERT_GE(ranked.total(), 60u);
      ranked.batch(0, ranked.count());
    }
  };
  std::thread q1(query), q2(query);
  builder.join();
  writer.join();
  q1.join();
  q2.join();
}

}  // namespace
}  // namespace quarn_search::bigram
