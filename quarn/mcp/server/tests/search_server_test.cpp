// Tool call execution against fake bodies whose progress the test controls: search lock order, the three
// cancellation points, the index wait and failing bodies.
#include "quarn/mcp/server/search_server.h"

#include <condition_variable>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quarn/mcp/tools/cursor_store.h"
#include "quarn/mcp/tools/index_handle.h"

namespace quarn_mcp {
namespace {

using namespace std::chrono_literals;
using common::async::CancellationToken;

// Bodies that record their start and end and block until the test releases them by query.
class ControlledBodies : public ToolBodies {
 public:
  std::shared_ptr<tools::CursorStore> new_cursor_store() override { return std::make_shared<tools::CursorStore>(); }
  ToolAnswer run_find_files(const ToolCallEnv& env, const FindFilesParams& p) override { return run(env, p.query); }
  ToolAnswer run_grep(const ToolCallEnv& env, const GrepParams& p) override { return run(env, p.query); }
  ToolAnswer run_multi_grep(const ToolCallEnv& env, const MultiGrepParams& p) override {
    // at(0) throws std::out_of_range on an empty pattern list instead of reading past its end.
    return run(env, p.patterns.at(0));
  }

  // The release is remembered in released_, so it also works when it comes before the body reaches
  // its wait. notify_all is needed because held bodies and wait_for callers share cv_.
  void release(const std::string& q) {
    std::lock_guard<std::mutex> lock(mu_);
    released_[q] = true;
    cv_.notify_all();
  }
  // Waits (bounded) until `event` ("start:q" / "end:q") happened.
  bool wait_for(const std::string& event) {
    // The predicate searches the whole event history, so an event that has already happened
    // returns true at once. The result is false only after 10 s without it.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  // Returns a copy taken under the lock, so a test can walk it while bodies still append.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Also false for a query whose body has not got past its wait, because operator[] inserts a
  // false entry. Ask only after the body has ended.
  bool saw_cancel(const std::string& q) {
    std::lock_guard<std::mutex> lock(mu_);
    return saw_cancel_[q];
  }

 private:
  // Holds mu_ for the whole body except inside cv_.wait, which gives it up so that the test can
  // call release and other bodies can record their events.
  ToolAnswer run(const ToolCallEnv& env, const std::string& q) {
    std::unique_lock<std::mutex> lock(mu_);
    events_.push_back("start:" + q);
    cv_.notify_all();
    // The end is recorded before the throw because the normal path below is skipped. Both events
    // are pushed under one hold of mu_, so a waiter woken by the notify above sees both.
    if (q == "throw") {
      events_.push_back("end:" + q);
      throw std::runtime_error("boom");
    }
    // Only queries that begin with "hold" block, and cancellation does not wake them. That lets a
    // test keep a body running after its call was cancelled; "b" or "next" runs straight through.
    if (q.starts_with("hold")) cv_.wait(lock, [&] { return released_[q]; });
    // Read after the wait, so a cancel issued while the body was held is seen.
    saw_cancel_[q] = env.cancel.is_cancelled();
    events_.push_back("end:" + q);
    cv_.notify_all();
    nlohmann::ordered_json r;
    r["content"] = nlohmann::ordered_json::array({{{"type", "text"}, {"text", q}}});
    return r;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::map<std::string, bool> released_;
  std::map<std::string, bool> saw_cancel_;
};

// An index that the test switches on or off. The wait polls every 2 ms and ends on readiness,
// cancellation or the deadline, whichever it notices first.
class Index : public IndexSource {
 public:
  // Atomic because the test thread writes it while a coroutine on an io_ thread polls it.
  std::atomic<bool> ready{true};
  asio::awaitable<std::optional<std::string>> wait_ready(std::chrono::steady_clock::time_point deadline,
                                                         CancellationToken cancel) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!ready && !cancel.is_cancelled() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Readiness wins even if the deadline has passed or the call was cancelled. Cancellation and
    // timeout both give the text below, so the caller has to check its token to tell them apart.
    if (ready) co_return std::nullopt;
    co_return std::string("Index is still building; retry shortly");
  }
  tools::IndexHandle current() const override { return {}; }
};

// Runs coroutines on four io_ threads and gives the servers a separate pool of four threads for
// blocking work, so held bodies do not use up the threads that answer calls.
class ToolCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Dropping the guard lets run() return once the outstanding coroutines are done, and only then
  // is the pool joined. A body still held would block a join forever, so a test must release each
  // "hold" query it starts.
  void TearDown() override {
    guard_.reset();
    for (auto& t : threads_) t.join();
    blocking_.join();
  }
  // Servers made here share index_ and bodies_, so events of several sessions land in one list.
  std::shared_ptr<SearchServer> make(std::chrono::milliseconds index_wait = 30000ms) {
    return SearchServer::create(index_, bodies_, blocking_.get_executor(), index_wait);
  }
  // Starts a grep call; its answer arrives in the returned future.
  std::future<ToolAnswer> call(const std::shared_ptr<SearchServer>& server, std::string query, CancellationToken cancel) {
    // Shared with the completion handler, because call() returns before the coroutine finishes.
    auto promise = std::make_shared<std::promise<ToolAnswer>>();
    auto future = promise->get_future();
    GrepParams p;
    p.query = std::move(query);
    RequestContext ctx{nlohmann::json(1), cancel, nullptr, nlohmann::json()};
    // An exception that escapes grep is passed into the future and rethrown by get() in text_of;
    // an error answer arrives as an ordinary value.
    asio::co_spawn(io_, server->grep(std::move(p), std::move(ctx)), [promise](std::exception_ptr e, ToolAnswer a) {
      if (e) promise->set_exception(e);
      else promise->set_value(std::move(a));
    });
    return future;
  }
  // Flattens an answer to one string for comparison: the body's text, "error <code> <message>", or
  // "(no answer)" after 10 s. get() consumes the future, so use it once per call.
  static std::string text_of(std::future<ToolAnswer>& f) {
    if (f.wait_for(10s) != std::future_status::ready) return "(no answer)";
    auto a = f.get();
    if (!a) return "error " + std::to_string(a.error().code) + " " + a.error().message;
    return (*a)["content"][0]["text"].get<std::string>();
  }
  // Leaves the future intact, so text_of can still follow. The default of 0 ms only polls.
  static bool answered(std::future<ToolAnswer>& f, std::chrono::milliseconds within = 0ms) {
    return f.wait_for(within) == std::future_status::ready;
  }
  // Calls reach the lock on io_ threads some time after call() returns, so the count is polled, 1
  // ms apart and at most 10000 times.
  void wait_waiters(const std::shared_ptr<SearchServer>& s, std::size_t n) {
    for (int i = 0; i < 10000 && s->search_lock_waiters() != n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(s->search_lock_waiters(), n);
  }

  // Declared before guard_, which is built from it and must be destroyed first.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_{4};
  std::shared_ptr<ControlledBodies> bodies_ = std::make_shared<ControlledBodies>();
  std::shared_ptr<Index> index_ = std::make_shared<Index>();
};

std::string numbered(int i) {
  std::string name = "q";
  name += std::to_string(i);
  return name;
}

TEST_F(ToolCalls, SearchesOfOneSessionRunOneAtATimeInArrivalOrder) {
  auto server = make();
  CancellationToken never;
  auto first = call(server, "hold-a", never);
  ASSERT_TRUE(bodies_->wait_for("start:hold-a"));
  std::vector<std::future<ToolAnswer>> queued;
  for (int i = 0; i < 5; ++i) {
    queued.push_back(call(server, numbered(i), never));
    // Waiting for each call to queue fixes the arrival order; otherwise the four io_ threads could
    // take the calls in any order. At i = 2 the waiters are q0, q1 and q2.
    wait_waiters(server, i + 1);
  }
  bodies_->release("hold-a");
  EXPECT_EQ(text_of(first), "hold-a");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(text_of(queued[i]), numbered(i));
  // Comparing the full list proves that no two bodies overlap: each end comes directly before the
  // next start.
  std::vector<std::string> want{"start:hold-a", "end:hold-a"};
  for (int i = 0; i < 5; ++i) {
    want.push_back("start:" + numbered(i));
    want.push_back("end:" + numbered(i));
  }
  EXPECT_EQ(bodies_->events(), want);
}

TEST_F(ToolCalls, TwoSessionsSearchAtTheSameTime) {
  auto one = make(), two = make();
  CancellationToken never;
  auto a = call(one, "hold-a", never);
  auto b = call(two, "hold-b", never);
  // Both starts are awaited before either release, so the two bodies must be running together. If
  // the sessions shared one lock, the second wait would time out.
  ASSERT_TRUE(bodies_->wait_for("start:hold-a"));
  ASSERT_TRUE(bodies_->wait_for("start:hold-b"));
  bodies_->release("hold-a");
  bodies_->release("hold-b");
  EXPECT_EQ(text_of(a), "hold-a");
  EXPECT_EQ(text_of(b), "hold-b");
}

TEST_F(ToolCalls, CancelledWhileWaitingForTheLockNeverSearches) {
  auto server = make();
  CancellationToken never, cancel_b;
  auto a = call(server, "hold-a", never);
  ASSERT_TRUE(bodies_->wait_for("start:hold-a"));
  auto b = call(server, "b", cancel_b);
  // Makes sure that b is queued for the lock before it is cancelled, so this exercises the wait
  // and not an earlier check.
  wait_waiters(server, 1);
  cancel_b.cancel();
  EXPECT_EQ(text_of(b), "error -32603 Search cancelled");
  EXPECT_FALSE(answered(a)) << "answered before the running search ended";
  // c may queue or find the lock free, depending on timing. Either way it completes only if b's
  // abandoned wait does not hold up the queue.
  auto c = call(server, "c", never);
  bodies_->release("hold-a");
  EXPECT_EQ(text_of(a), "hold-a");
  EXPECT_EQ(text_of(c), "c");
  for (const auto& e : bodies_->events()) EXPECT_NE(e, "start:b");
}

TEST_F(ToolCalls, CancelledDuringItsSearchIsAnsweredAtOnceAndKeepsTheLock) {
  auto server = make();
  CancellationToken never, cancel_a;
  auto a = call(server, "hold-a", cancel_a);
  ASSERT_TRUE(bodies_->wait_for("start:hold-a"));
  cancel_a.cancel();
  // The body is still held here, so this answer cannot have come from its return.
  EXPECT_EQ(text_of(a), "error -32603 Search cancelled");
  auto next = call(server, "next", never);
  wait_waiters(server, 1);  // the abandoned body still holds the lock
  bodies_->release("hold-a");
  EXPECT_EQ(text_of(next), "next");
  EXPECT_TRUE(bodies_->saw_cancel("hold-a")) << "the body sees its call's flag";
  EXPECT_FALSE(bodies_->saw_cancel("next")) << "a fresh flag per call";
  auto events = bodies_->events();
  // Position of an event in the list. A missing event gives the list's size, so a lost
  // "end:hold-a" fails the comparison below.
  auto at = [&](const char* e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("end:hold-a"), at("start:next"));
}

TEST_F(ToolCalls, IndexWaitCancelledOrTimedOut) {
  index_->ready = false;
  {
    // The 30 s limit is longer than text_of's 10 s, so only the cancellation can produce the
    // expected answer in time.
    auto server = make(30000ms);
    CancellationToken cancel;
    auto a = call(server, "a", cancel);
    EXPECT_FALSE(answered(a, 20ms));
    cancel.cancel();
    EXPECT_EQ(text_of(a), "error -32603 Search cancelled");
  }
  {
    auto server = make(30ms);
    CancellationToken never;
    auto a = call(server, "a", never);
    EXPECT_EQ(text_of(a), "error -32603 Index is still building; retry shortly");
    // The same server is used again, which shows that a timed-out index wait does not spoil later
    // calls.
    index_->ready = true;
    auto b = call(server, "b", never);
    EXPECT_EQ(text_of(b), "b");
  }
  for (const auto& e : bodies_->events()) EXPECT_NE(e, "start:a");
}

TEST_F(ToolCalls, ThrowingBodyAnswersInternalErrorAndFreesTheLock) {
  auto server = make();
  CancellationToken never;
  auto a = call(server, "throw", never);
  EXPECT_EQ(text_of(a), "error -32603 task panicked with message \"boom\"");
  // b can finish only if the lock was released although the body left by an exception.
  auto b = call(server, "b", never);
  EXPECT_EQ(text_of(b), "b");
}

}  // namespace
}  // namespace quarn_mcp
