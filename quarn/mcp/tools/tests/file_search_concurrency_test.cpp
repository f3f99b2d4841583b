// Two sessions (each with its own cursor store) page through find_files on one shared picker while a
// writer keeps queueing for the slot's write lock: every answer stays whole and the writer gets its turns.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "quarn/core/picker/tests/waiting_writer.h"
#include "quarn/mcp/server/search_server.h"
#include "quarn/mcp/tools/file_search.h"
#include "quarn/mcp/tools/tests/fixture_repo.h"

namespace quarn_mcp::tools::file_search {
namespace {

// Each session runs 15 rounds of paging through the 45 files under p/ and compares the total of
// the pages with 45, so a lost or repeated row shows up as a wrong count. The default page size of
// 20 splits them into pages of 20, 20 and 5, which is why three pages are enough.
TEST(FindFilesConcurrency, TwoSessionsAndAWaitingWriter) {
  testing::FixtureRepo repo(testing::standard_files());
  const auto json = nlohmann::json::parse(R"({"query":"*.txt","mode":"glob","path":"p"})");
  const FindFilesParams base = *decode_find_files(&json);

  auto session = [&](std::vector<std::string>& failures) {
    CursorStore store;
    for (int round = 0; round < 15; ++round) {
      // Starting again from the arguments without a cursor makes each round begin at the first
      // page.
      FindFilesParams p = base;
      int seen = 0;
      for (int page = 0; page < 3; ++page) {
        ToolAnswer a = run_find_files(repo.handle(), store, p);
        if (!a) {
          failures.push_back(a.error().message);
          break;
        }
        const std::string text = (*a)["content"][0]["text"].get<std::string>();
        const std::size_t cursor = text.rfind("\ncursor: ");
        // Newlines plus one gives the number of lines. A page with a cursor also carries a count
        // line such as "20/45 paths" and the cursor line, so 22 lines give 20 paths; the last page
        // has neither, so its 5 lines count as they are.
        seen += static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1 -
                (cursor == std::string::npos ? 0 : 2);
        if (cursor == std::string::npos) break;
        // Skips the 9 characters of "\ncursor: ", leaving the bare id.
        p.cursor = text.substr(cursor + 9);
      }
      if (seen != 45) failures.push_back("saw " + std::to_string(seen) + " paths");
    }
  };
  std::vector<std::string> fa, fb;
  const int writer_turns =
      quarn_search::testing::beside_waiting_writer(repo.shared(), [&] { session(fa); }, [&] { session(fb); });
  // The streamed front() is evaluated only when the expectation fails, that is, when the list has
  // an element.
  EXPECT_TRUE(fa.empty()) << fa.front();
  EXPECT_TRUE(fb.empty()) << fb.front();
  EXPECT_GT(writer_turns, 0);
}

// An index source that is always ready and hands out the fixture's handle.
class FixtureIndex : public IndexSource {
 public:
  explicit FixtureIndex(IndexHandle h) : handle_(std::move(h)) {}
  asio::awaitable<std::optional<std::string>> wait_ready(std::chrono::steady_clock::time_point,
                                                         common::async::CancellationToken) override {
    co_return std::nullopt;
  }
  IndexHandle current() const override { return handle_; }

 private:
  IndexHandle handle_;
};

// Sends find_files to the real body and answers both grep tools with an error, since the test
// calls neither.
class FindFilesOnly : public ToolBodies {
 public:
  // A new store on each call keeps the cursors of one session unknown to the other.
  std::shared_ptr<CursorStore> new_cursor_store() override { return std::make_shared<CursorStore>(); }
  ToolAnswer run_find_files(const ToolCallEnv& env, const FindFilesParams& p) override {
    return run_find_files_call(env, p);
  }
  ToolAnswer run_grep(const ToolCallEnv&, const GrepParams&) override { return std::unexpected(RpcError{-32603, "no"}); }
  ToolAnswer run_multi_grep(const ToolCallEnv&, const MultiGrepParams&) override {
    return std::unexpected(RpcError{-32603, "no"});
  }
};

// The same through two MCP sessions (each with its search lock and cursor store) on one picker.
TEST(FindFilesConcurrency, TwoMcpSessions) {
  testing::FixtureRepo repo(testing::standard_files());
  asio::io_context io;
  // Keeps io.run() from returning while no coroutine is queued, as is the case when the threads
  // start.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> io_threads;
  for (int i = 0; i < 2; ++i) io_threads.emplace_back([&] { io.run(); });
  asio::thread_pool blocking(4);
  auto bodies = std::make_shared<FindFilesOnly>();
  auto index = std::make_shared<FixtureIndex>(repo.handle());
  // Lets a plain thread wait for the server's coroutine: the completion handler fills a promise on
  // an io thread and the caller blocks on its future.
  auto call = [&](const std::shared_ptr<SearchServer>& server, FindFilesParams p) {
    std::promise<ToolAnswer> promise;
    auto future = promise.get_future();
    RequestContext ctx{nlohmann::json(1), common::async::CancellationToken(), nullptr, nlohmann::json()};
    asio::co_spawn(io, server->find_files(std::move(p), std::move(ctx)),
                   [&promise](std::exception_ptr e, ToolAnswer a) {
                     // An exception becomes an error answer, so the session reports it as a
                     // failure.
                     if (e)
                       promise.set_value(std::unexpected(RpcError{0, "exception"}));
                     else
                       promise.set_value(std::move(a));
                   });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return ToolAnswer(std::unexpected(RpcError{0, "no answer"}));
    return future.get();
  };

  auto session = [&](std::string& failure) {
    auto server = SearchServer::create(index, bodies, blocking.get_executor());
    // Ten rows a page split the 45 paths into four full pages and a last one of 5, hence the limit
    // of five pages below.
    const auto json = nlohmann::json::parse(R"({"query":"*.txt","mode":"glob","path":"p","maxResults":10})");
    for (int round = 0; round < 10 && failure.empty(); ++round) {
      FindFilesParams p = *decode_find_files(&json);
      std::string all;
      for (int page = 0; page < 5; ++page) {
        ToolAnswer a = call(server, p);
        if (!a) {
          failure = a.error().message;
          break;
        }
        const std::string text = (*a)["content"][0]["text"].get<std::string>();
        const std::size_t c = text.rfind("\ncursor: ");
        // Drops the cursor line; without one, c is npos and substr keeps the whole text.
        all += text.substr(0, c) + "\n";
        if (c == std::string::npos) break;
        p.cursor = text.substr(c + 9);
      }
      // Each path such as p/f01.txt holds one slash, and so does the count line "10/45 paths" of
      // the four pages that have a successor: 45 + 4 = 49.
      if (std::count(all.begin(), all.end(), '/') != 45 + 4) failure = "pages: " + all;
    }
  };
  std::string fa, fb;
  const int writer_turns =
      quarn_search::testing::beside_waiting_writer(repo.shared(), [&] { session(fa); }, [&] { session(fb); });
  // Must come before the joins: with the guard held, io.run() would not return and the threads
  // would never end.
  work.reset();
  for (auto& t : io_threads) t.join();
  blocking.join();
  EXPECT_EQ(fa, "");
  EXPECT_EQ(fb, "");
  EXPECT_GT(writer_turns, 0);
}

}  // namespace
}  // namespace quarn_mcp::tools::file_search
