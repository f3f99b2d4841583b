// Two sessions (each with its own cursor store) page through find_files on one shared picker while a
// writer keeps queueing for the slot's write lock: every answer stays whole and the writer gets its turns.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quarn/mcp/tools/file_search.h"
#include "quarn/mcp/tools/tests/fixture_repo.h"

namespace quarn_mcp::tools::file_search {
namespace {

TEST(FindFilesConcurrency, TwoSessionsAndAWaitingWriter) {
  testing::FixtureRepo repo(testing::standard_files());
  const auto json = nlohmann::json::parse(R"({"query":"*.txt","mode":"glob","path":"p"})");
  const FindFilesParams base = *decode_find_files(&json);

  std::atomic<int> sessions_left{2};
  std::atomic<int> writer_turns{0};
  auto session = [&](std::vector<std::string>& failures) {
    CursorStore store;
    for (int round = 0; round < 15; ++round) {
      FindFilesParams p = base;
      int seen = 0;
      for (int page = 0; page < 3; ++page) {
        ToolAnswer a = run_find_files(repo.handle(), store, p);
        if (!a) {
          failures.push_back(a.error().message);
          return;
        }
        const std::string text = (*a)["content"][0]["text"].get<std::string>();
        const std::size_t cursor = text.rfind("\ncursor: ");
        seen += static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1 -
                (cursor == std::string::npos ? 0 : 2);
        if (cursor == std::string::npos) break;
        p.cursor = text.substr(cursor + 9);
      }
      if (seen != 45) failures.push_back("saw " + std::to_string(seen) + " paths");
    }
    sessions_left.fetch_sub(1);
  };
  std::vector<std::string> fa, fb;
  std::thread a(session, std::ref(fa)), b(session, std::ref(fb));
  std::thread writer([&] {
    while (sessions_left.load() > 0) {
      auto guard = repo.shared().inner()->picker.write();
      writer_turns.fetch_add(1);
    }
  });
  a.join();
  b.join();
  writer.join();
  EXPECT_TRUE(fa.empty()) << fa.front();
  EXPECT_TRUE(fb.empty()) << fb.front();
  EXPECT_GT(writer_turns.load(), 0);
}

}  // namespace
}  // namespace quarn_mcp::tools::file_search
