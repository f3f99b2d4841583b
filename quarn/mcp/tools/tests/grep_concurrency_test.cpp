// Two sessions (each with its own cursor store) page through grep on one shared index while a writer keeps
// queueing for the slot's write lock; searches whose abort flag is set before, during and at an arbitrary
// moment of the call end cleanly.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "quarn/core/grep/driver/tests/grep_tree.h"
#include "quarn/core/picker/tests/waiting_writer.h"
#include "quarn/mcp/tools/grep.h"

namespace quarn_mcp::tools::grep {
namespace {

TEST(GrepConcurrency, TwoSessionsAndAWaitingWriter) {
  std::map<std::string, std::string> files;
  for (int f = 0; f < 8; ++f) files[fmt::format("d/f{}.txt", f)] = "alpha one\nbeta\nalpha two\n";
  quarn_search::testing::GrepTree t(files);
  const IndexHandle h{"index-1", "", t.base(), t.shared().inner(), nullptr};

  auto session = [&](std::vector<std::string>& failures) {
    CursorStore store;
    for (int round = 0; round < 10; ++round) {
      GrepParams p;
      p.query = "alpha";
      p.context = 0;
      p.max_results = 3;
      std::size_t seen = 0;
      for (int page = 0; page < 20; ++page) {
        const ToolAnswer a = run_grep(h, store, p);
        if (!a) {
          failures.push_back(a.error().message);
          break;
        }
        const std::string text = (*a)["content"][0]["text"].get<std::string>();
        for (std::size_t i = text.find(": alpha"); i != std::string::npos; i = text.find(": alpha", i + 1)) ++seen;
        const std::size_t c = text.rfind("\ncursor: ");
        if (c == std::string::npos) break;
        p.cursor = text.substr(c + 9);
      }
      if (seen != 16) failures.push_back(fmt::format("saw {} matches", seen));
    }
  };
  std::vector<std::string> fa, fb;
  const int writer_turns =
      quarn_search::testing::beside_waiting_writer(t.shared(), [&] { session(fa); }, [&] { session(fb); });
  EXPECT_TRUE(fa.empty()) << fa.front();
  EXPECT_TRUE(fb.empty()) << fb.front();
  EXPECT_GT(writer_turns, 0);

  // A cancelled call still answers (the workers stop early with what they have).
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  CursorStore store;
  GrepParams p;
  p.query = "alpha";
  EXPECT_TRUE(run_grep(h, store, p, cancelled));
}

// Cancelled from another thread while the call is inside its no-match chain: the injected clock of the
// suggestion budget is read at the start of the suggestions, after the main search; it hands over to the
// test thread, which sets the flag, and the suggestion searches then run with the flag set.
TEST(GrepConcurrency, CancelledBetweenTheSearchesOfOneCall) {
  std::map<std::string, std::string> files{{"src/a.txt", "nothing here\n"}};
  for (int f = 0; f < 300; ++f) files[fmt::format("other/f{:03}.txt", f)] = "needle one\nneedle two\n";
  quarn_search::testing::GrepTree t(files);
  const IndexHandle h{"index-1", "", t.base(), t.shared().inner(), nullptr};
  GrepParams p;
  p.query = "needle";
  p.path = "src";
  {
    CursorStore store;
    const ToolAnswer a = run_grep(h, store, p);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["content"][0]["text"].get<std::string>().rfind(
                  "No matches in the requested scope. Suggestions elsewhere in the indexed project:\n", 0),
              0u);
  }
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> reached, released;
  std::shared_future<void> release = released.get_future().share();
  std::atomic<int> clock_calls{0};
  Clock clock = [&] {
    if (clock_calls.fetch_add(1) == 0) {
      reached.set_value();
      release.wait();
    }
    return std::chrono::steady_clock::now();
  };
  CursorStore store;
  auto call = std::async(std::launch::async, [&] { return run_grep(h, store, p, cancelled, clock); });
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  cancelled->store(true);
  released.set_value();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const ToolAnswer a = call.get();
  ASSERT_TRUE(a) << a.error().message;
  const std::string text = (*a)["content"][0]["text"].get<std::string>();
  EXPECT_EQ(text.find("cursor:"), std::string::npos) << text;
  EXPECT_GE(clock_calls.load(), 1);
}

// The flag is set at an arbitrary moment of a long search (every file read, the page never fills): the
// call ends, and whatever it shows are real matches.
TEST(GrepConcurrency, CancelledAtAnyMoment) {
  std::map<std::string, std::string> files;
  for (int f = 0; f < 2000; ++f)
    files[fmt::format("d{:02}/f{:04}.txt", f % 50, f)] = f % 40 == 0 ? "rare needle\nfiller\n" : "filler\nmore\n";
  quarn_search::testing::GrepTree t(files, false);
  const IndexHandle h{"index-1", "", t.base(), t.shared().inner(), nullptr};
  for (int round = 0; round < 5; ++round) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    CursorStore store;
    GrepParams p;
    p.query = "needle";
    p.context = 0;
    p.max_results = 200;
    auto call = std::async(std::launch::async, [&] { return run_grep(h, store, p, cancelled); });
    cancelled->store(true);
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const ToolAnswer a = call.get();
    ASSERT_TRUE(a) << a.error().message;
    const std::string text = (*a)["content"][0]["text"].get<std::string>();
    std::size_t shown = 0;
    for (std::size_t i = text.find("\n 1: "); i != std::string::npos; i = text.find("\n 1: ", i + 1)) {
      ++shown;
      EXPECT_EQ(text.compare(i + 5, 12, "rare needle\n"), 0) << text;
    }
    EXPECT_EQ(text.find("filler"), std::string::npos) << text;
    EXPECT_LE(shown, 50u);
  }
}

}  // namespace
}  // namespace quarn_mcp::tools::grep
