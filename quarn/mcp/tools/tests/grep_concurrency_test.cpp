// Two sessions (each with its own cursor store) page through grep on one shared index while a writer keeps
// queueing for the slot's write lock, and a search whose abort flag is already set ends cleanly.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "quarn/core/grep/driver/tests/grep_tree.h"
#include "quarn/mcp/tools/grep.h"

namespace quarn_mcp::tools::grep {
namespace {

TEST(GrepConcurrency, TwoSessionsAndAWaitingWriter) {
  std::map<std::string, std::string> files;
  for (int f = 0; f < 8; ++f) files[fmt::format("d/f{}.txt", f)] = "alpha one\nbeta\nalpha two\n";
  quarn_search::testing::GrepTree t(files);
  const IndexHandle h{"index-1", "", t.base(), t.shared().inner(), nullptr};

  std::atomic<int> sessions_left{2};
  std::atomic<int> writer_turns{0};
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
    sessions_left.fetch_sub(1);
  };
  std::vector<std::string> fa, fb;
  std::thread a(session, std::ref(fa)), b(session, std::ref(fb));
  std::thread writer([&] {
    while (sessions_left.load() > 0) {
      auto guard = t.shared().inner()->picker.write();
      writer_turns.fetch_add(1);
    }
  });
  a.join();
  b.join();
  writer.join();
  EXPECT_TRUE(fa.empty()) << fa.front();
  EXPECT_TRUE(fb.empty()) << fb.front();
  EXPECT_GT(writer_turns.load(), 0);

  // A cancelled call still answers (the workers stop early with what they have).
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  CursorStore store;
  GrepParams p;
  p.query = "alpha";
  EXPECT_TRUE(run_grep(h, store, p, cancelled));
}

}  // namespace
}  // namespace quarn_mcp::tools::grep
