// The registry over fake indexes (a bootstrap that hands out empty picker slots whose status bytes the test
// sets): concurrent creation, a cancelled creator, errors shared by every waiter, the session index waits,
// consolidation and freeing. The scopes are real directories; the indexes are not.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/path/path.h"
#include "common/testing/temp_tree.h"
#include "quarn/mcp/registry/registry.h"
#include "quarn/mcp/run_time.h"
#include "quarn/mcp/service/connection.h"
#include "quarn/mcp/service/session_gate.h"

namespace quarn_mcp::registry {
namespace {

namespace fs = std::filesystem;
using common::async::CancellationToken;
using Result = std::expected<std::shared_ptr<Session>, ServiceError>;
// Upper limit for each wait. A passing run leaves a wait as soon as its condition holds, so the
// length costs time only on failure.
constexpr auto kBound = std::chrono::seconds(20);

// Evaluates the predicate on the test thread about once a millisecond, so it must tolerate
// repeated calls. It is checked again after each sleep and before the deadline, so a change during
// the last sleep still counts. A timeout returns false and leaves the failure to the caller's
// assertion.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = Clock::now() + kBound;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A bootstrap whose calls the test can hold, count and fail.
class FakeBootstrap {
 public:
  struct Call {
    IndexKey key;
    std::shared_ptr<SharedIndex> index;
  };
  // Calls block until released while `hold` is set.
  void hold(bool on) {
    // Switching the hold off wakes every blocked call, and each then passes whatever its number.
    // Switching it on stops only calls that have not yet got past the wait.
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // A call reads the error after its wait ends, so a value set while the call is held still
  // decides that call's result.
  void fail_with(std::optional<ServiceError> e) {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = std::move(e);
  }
  // Lets the oldest held call go.
  void release_one() {
    std::lock_guard<std::mutex> lock(mu_);
    // The count is never reset. It admits calls by their number, so releases add up over a test,
    // and one made early lets a later call straight through.
    ++released_;
    cv_.notify_all();
  }
  int entered() const { return entered_.load(); }
  int finished() const { return finished_.load(); }
  // Weak references let a test see when an index is freed without keeping it alive itself.
  std::vector<std::weak_ptr<SharedIndex>> made() {
    std::lock_guard<std::mutex> lock(mu_);
    return made_;
  }
  // New indexes scan until told otherwise when set.
  std::atomic<bool> start_scanning{false};
  // Read when a call builds its index, so a change affects later indexes only. It is used only for
  // keys with watch on; otherwise the byte is 0.
  std::atomic<std::uint8_t> watcher_byte{3};

  BootstrapFn fn() {
    // The function captures the fixture's bootstrap by pointer, so that object must outlive every
    // call the registry may still be running.
    return [this](const IndexKey& key, std::shared_ptr<WakeSignal>) -> std::expected<std::shared_ptr<SharedIndex>, ServiceError> {
      // The number is taken before the lock, so a call counts as entered even while it is held.
      // Tests rely on this to know that a creation has begun.
      const int n = entered_.fetch_add(1);
      std::unique_lock<std::mutex> lock(mu_);
      // Call n, counted from 0, passes once more than n releases have been made. With two calls
      // held, the first release makes the count 1: call 0 passes because 1 > 0, and call 1 stays
      // because 1 > 1 is false. Releasing must wake all waiters, since a single wake-up could
      // reach a call whose turn has not come.
      cv_.wait(lock, [&] { return !hold_ || released_ > n; });
      auto error = error_;
      std::shared_ptr<SharedIndex> index;
      if (!error) {
        index = std::make_shared<SharedIndex>();
        index->options = key.options;
        index->root = key.root;
        index->repository = key.repository;
        // The id carries the number of the bootstrap call, starting at 1, so a test can tell which
        // creation made an index. A failed call uses up its number too.
        index->id = "index-" + std::to_string(n + 1);
        index->watch = key.options.watch;
        index->status.watcher_status->store(key.options.watch ? watcher_byte.load() : 0);
        index->status.scanning->store(start_scanning.load());
        made_.push_back(index);
      }
      // The finished count rises before the result is returned, so it does not prove that the
      // registry has received or dropped the index. Tests that look for an index being freed still
      // have to poll for it.
      lock.unlock();
      finished_.fetch_add(1);
      if (error) return std::unexpected(*error);
      return index;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int released_ = 0;
  std::optional<ServiceError> error_;
  std::atomic<int> entered_{0};
  std::atomic<int> finished_{0};
  std::vector<std::weak_ptr<SharedIndex>> made_;
};

class RegistryFake : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*RunTime::build(RunTime::Flavour::MultiThread));
    fs::create_directories(dir_ / "a" / "b");
    gate_ = SessionGate::create();
  }
  void TearDown() override {
    // The hold goes first so that a bootstrap blocked in the pool can return before the runtime is
    // shut down. The registry is released next, while the executors it was given still exist.
    bootstrap_.hold(false);
    registry_.reset();
    rt_->shutdown(std::chrono::seconds(5));
    rt_.reset();
  }

  // The edit runs after the defaults are filled in, so a test can replace any of them, including
  // the coverage function.
  void make_registry(std::function<void(Registry::Settings&)> edit = {}) {
    Registry::Settings s;
    s.io = rt_->io().get_executor();
    s.blocking = rt_->blocking().get_executor();
    s.bootstrap = bootstrap_.fn();
    // Coverage without a picker: a directory below the root counts as listed.
    s.covers = [](const SharedIndex& i, std::string_view p) { return common::path::starts_with(p, i.root); };
    // A short poll makes the registry notice soon when a test flips a status byte.
    s.readiness_poll = std::chrono::milliseconds(2);
    if (edit) edit(s);
    registry_ = Registry::create(std::move(s));
  }

  // The watch switch also picks the fake watcher state: on stores the configured byte, off stores
  // 0.
  static IndexOptions opts(bool watch = true) {
    IndexOptions o;
    o.watch = watch;
    o.disable_git = true;
    return o;
  }

  std::future<Result> open(const fs::path& scope, IndexOptions o = opts(), SessionKind kind = SessionKind::Mcp,
                           CancellationToken cancel = CancellationToken()) {
    // The gate pass is taken on the test thread and moved into the request, so the request owns it
    // from the start. The future comes back at once, which lets a test keep several opens in
    // flight.
    auto pass = gate_->begin();
    return asio::co_spawn(rt_->io(), registry_->open(scope.string(), std::move(o), kind, std::move(*pass), cancel),
                          asio::use_future);
  }
  // Blocks the test thread until the open ends. It must not be used for a scope that needs a new
  // index while the bootstrap is held: nothing could release the call, and get() would wait on
  // after the bound had passed.
  Result open_now(const fs::path& scope, IndexOptions o = opts(), SessionKind kind = SessionKind::Mcp) {
    auto f = open(scope, std::move(o), kind);
    EXPECT_EQ(f.wait_for(kBound), std::future_status::ready);
    return f.get();
  }
  std::expected<HandlePtr, IndexAccessError> access(const std::shared_ptr<Session>& s,
                                                    std::optional<Clock::time_point> deadline) {
    auto f = asio::co_spawn(rt_->io(), Registry::acquire_session_index(s, deadline, CancellationToken()),
                            asio::use_future);
    EXPECT_EQ(f.wait_for(kBound), std::future_status::ready);
    return f.get();
  }

  common::testing::TempTree tree_{"quarn-registry"};
  const fs::path dir_ = tree_.root();
  std::unique_ptr<RunTime> rt_;
  std::shared_ptr<SessionGate> gate_;
  FakeBootstrap bootstrap_;
  std::shared_ptr<Registry> registry_;
};

TEST_F(RegistryFake, ConcurrentOpensOfOneKeyRunOneBootstrap) {
  make_registry();
  bootstrap_.hold(true);
  constexpr int kOpens = 8;
  std::vector<std::future<Result>> opens;
  for (int i = 0; i < kOpens; ++i) opens.push_back(open(dir_));
  // All eight opens must have met before the release: one inside the bootstrap and 8 - 1 = 7
  // waiting on it. Released earlier, a late open could simply reuse the finished index and the
  // shared creation would go untested.
  ASSERT_TRUE(eventually([&] { return bootstrap_.entered() == 1 && registry_->creation_waiters() == kOpens - 1; }))
      << bootstrap_.entered() << " " << registry_->creation_waiters() << " " << registry_->indexes().size();
  bootstrap_.release_one();
  std::string id;
  // Keeping the results keeps the sessions open, so the gate still counts eight of them below.
  std::vector<Result> results;
  for (auto& f : opens) {
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
    auto& r = results.emplace_back(f.get());
    ASSERT_TRUE(r) << r.error().display();
    if (id.empty()) id = (*r)->handle()->index->id;
    EXPECT_EQ((*r)->handle()->index->id, id);
    EXPECT_EQ((*r)->handle()->relative, "");
  }
  EXPECT_EQ(bootstrap_.entered(), 1);
  EXPECT_EQ(gate_->sessions(), static_cast<std::uint64_t>(kOpens));
  EXPECT_EQ(registry_->indexes().size(), 1u);
}

TEST_F(RegistryFake, ACancelledCreatorLetsTheNextWaiterCreate) {
  make_registry();
  bootstrap_.hold(true);
  CancellationToken first_cancel;
  auto first = open(dir_, opts(), SessionKind::Mcp, first_cancel);
  // The first open must be inside the bootstrap before the second starts, or the second could
  // become the creator and there would be no waiter to take over.
  ASSERT_TRUE(eventually([&] { return bootstrap_.entered() == 1; }));
  auto second = open(dir_);
  ASSERT_TRUE(eventually([&] { return registry_->creation_waiters() == 1; }));
  first_cancel.cancel();
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  // This completes while the first bootstrap is still held, so cancelling an open does not wait
  // for the work it started.
  EXPECT_FALSE(first.get());
  // The second caller now runs a creation of its own; the abandoned one is still held.
  ASSERT_TRUE(eventually([&] { return bootstrap_.entered() == 2; }));
  bootstrap_.release_one();  // the abandoned bootstrap ends; its index is dropped
  // Two releases are needed because they admit calls in order: the first frees the abandoned call
  // 0, and only the second lets call 1 through, which the second session depends on.
  bootstrap_.release_one();
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  auto r = second.get();
  ASSERT_TRUE(r) << r.error().display();
  // The second session being ready says nothing about the abandoned call, which runs on its own.
  // Both must have finished before the list is sure to hold two entries.
  ASSERT_TRUE(eventually([&] { return bootstrap_.finished() == 2; }));
  auto made = bootstrap_.made();
  ASSERT_EQ(made.size(), 2u);
  const auto kept = (*r)->handle()->index;
  EXPECT_EQ(registry_->indexes().size(), 1u);
  EXPECT_EQ(registry_->indexes().front(), kept);
  // Exactly one of the two indexes lives on: the one the session holds.
  ASSERT_TRUE(eventually([&] { return static_cast<int>(made[0].expired()) + static_cast<int>(made[1].expired()) == 1; }));
}

// The same through the service's connection handler: a client that leaves while its index is being
// created cancels its open, and the next waiting connection creates the index and gets its ready reply.
TEST_F(RegistryFake, AConnectionThatLeavesCancelsItsPendingOpenAndTheNextWaiterCreates) {
  make_registry();
  bootstrap_.hold(true);
  auto state = std::make_shared<ServiceState>();
  state->token = "token";
  state->registry = registry_;
  state->gate = gate_;
  state->io = rt_->io().get_executor();
  state->blocking = rt_->blocking().get_executor();
  quarn_service::Hello hello;
  hello.token = "token";
  hello.request.kind = quarn_service::Request::Kind::Program;
  hello.request.scope = dir_.string();
  hello.request.options = opts(false);
  const std::string line = *quarn_service::encode_message(hello);

  struct Connection {
    int client = -1;
    std::future<std::expected<void, quarn_search::IoError>> handled;
  };
  // One end of the socket pair goes to the handler, which owns it; the other stays a plain
  // descriptor that the test closes by hand to play a client leaving. The handler starts before
  // the hello is written, so it has to wait for its input.
  auto connect = [&] {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Connection c;
    c.client = fds[1];
    auto control = std::make_shared<ConnectionControl>();
    c.handled = asio::co_spawn(rt_->io(), handle_connection(platform::io::UniqueFd(fds[0]), state, control),
                               asio::use_future);
    EXPECT_EQ(::write(c.client, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return c;
  };
  // The reply line, or what ended the connection.
  auto reply_of = [](int fd) {
    // A timeout or a closed connection adds a marker to the text received so far. The search for
    // "ready" then fails, and the message shows which of the two happened. The time limit restarts
    // with each poll.
    std::string got;
    char buf[512];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) return got + "<timed out>";
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return got + "<end>";
      got.append(buf, static_cast<std::size_t>(n));
      if (got.find('\n') != std::string::npos) return got;
    }
  };

  Connection first = connect();
  ASSERT_TRUE(eventually([&] { return bootstrap_.entered() == 1; }));
  Connection second = connect();
  ASSERT_TRUE(eventually([&] { return registry_->creation_waiters() == 1; }));
  ::close(first.client);
  // Nothing has been released yet, so the handler can only end because it noticed the closed
  // client while its open was still pending.
  ASSERT_EQ(first.handled.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(first.handled.get());  // an orderly end, without a reply
  // The waiting connection now runs a creation of its own; the abandoned one is still held.
  ASSERT_TRUE(eventually([&] { return bootstrap_.entered() == 2; }));
  bootstrap_.release_one();
  bootstrap_.release_one();
  const std::string reply = reply_of(second.client);
  EXPECT_NE(reply.find("\"ready\""), std::string::npos) << reply;
  ::close(second.client);
  ASSERT_EQ(second.handled.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(second.handled.get());
  // The session count drops to 0 only when both connections have given back their passes. The
  // abandoned bootstrap is awaited as well, so that it does not run on into teardown.
  ASSERT_TRUE(eventually([&] { return bootstrap_.finished() == 2 && gate_->sessions() == 0; }));
}

TEST_F(RegistryFake, ABootstrapErrorReachesEveryWaiterAndTheNextRequestStartsAfresh) {
  make_registry();
  bootstrap_.hold(true);
  bootstrap_.fail_with(ServiceError::index(dir_.string(), "boom"));
  std::vector<std::future<Result>> opens;
  for (int i = 0; i < 3; ++i) opens.push_back(open(dir_));
  // One creator and two waiters are in place before the single release, so all three errors must
  // come from the same call.
  ASSERT_TRUE(eventually([&] { return bootstrap_.entered() == 1 && registry_->creation_waiters() == 2; }));
  bootstrap_.release_one();
  for (auto& f : opens) {
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "cannot index " + dir_.string() + ": boom");
  }
  EXPECT_EQ(bootstrap_.entered(), 1);
  EXPECT_EQ(gate_->sessions(), 0u);  // the passes went with the failed requests
  // The hold has to be lifted here. One release has been made and the next call is number 1, so
  // with the hold still on, 1 > 1 would be false and the open would block.
  bootstrap_.hold(false);
  bootstrap_.fail_with(std::nullopt);
  EXPECT_TRUE(open_now(dir_));
  EXPECT_EQ(bootstrap_.entered(), 2);
}

TEST_F(RegistryFake, SessionIndexWaitsBuildingAndReady) {
  make_registry();
  // An index that is still scanning has not settled, so it stays unready until the test clears the
  // flag.
  bootstrap_.start_scanning = true;
  auto s = open_now(dir_);
  ASSERT_TRUE(s);
  // No deadline: the building index at once.
  auto now = access(*s, std::nullopt);
  ASSERT_TRUE(now);
  EXPECT_FALSE((*now)->index->ready());
  // A deadline that passes first: Building.
  auto late = access(*s, Clock::now() + std::chrono::milliseconds(30));
  ASSERT_FALSE(late);
  EXPECT_EQ(index_error_text(late.error()), "Index is still building; retry shortly");
  std::string text;
  // The deadline has already passed when the wait begins, so it reports the building text straight
  // away.
  auto f = asio::co_spawn(rt_->io(), (*s)->wait_ready(Clock::now(), CancellationToken()), asio::use_future);
  EXPECT_EQ(f.get(), "Index is still building; retry shortly");
  // Ready while a waiter waits: it gets the index.
  auto waiting = asio::co_spawn(rt_->io(), Registry::acquire_session_index(*s, Clock::now() + kBound, CancellationToken()),
                                asio::use_future);
  (*now)->index->status.scanning->store(false);
  ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)->index->ready());
}

TEST_F(RegistryFake, CoverageChangingAfterThreeReacquisitions) {
  // Atomic because the registry calls the coverage function from its own threads while the test
  // changes the answer.
  std::atomic<bool> covering{true};
  make_registry([&](Registry::Settings& s) {
    s.covers = [&covering](const SharedIndex& i, std::string_view p) { return covering && common::path::equal(p, i.root); };
  });
  auto s = open_now(dir_);
  ASSERT_TRUE(s);
  covering = false;
  // With coverage always denied, every newly acquired index fails its check as well. The deadline
  // is far off, so it is the limit on re-acquisitions that ends the call.
  auto r = access(*s, Clock::now() + kBound);
  ASSERT_FALSE(r);
  EXPECT_EQ(index_error_text(r.error()), "Index coverage is changing; retry shortly");
  // One bootstrap for the open and three for the re-acquisitions. The change counter below reads 3
  // because the handle from the open itself is not counted as a replacement.
  EXPECT_EQ(bootstrap_.entered(), 4);
  // The session keeps the index of its third re-acquisition.
  EXPECT_EQ((*s)->handle()->index->id, "index-4");
  EXPECT_EQ((*s)->changed().get().second, 3u);
}

TEST_F(RegistryFake, TheLastSessionLeavingFreesTheIndex) {
  make_registry();
  auto s = open_now(dir_);
  ASSERT_TRUE(s);
  std::weak_ptr<SharedIndex> index = (*s)->handle()->index;
  // The id is copied because the index is gone by the time it is compared with its successor.
  const std::string id = (*s)->handle()->index->id;
  auto t = open_now(dir_);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->handle()->index->id, id);
  s->reset();
  EXPECT_FALSE(index.expired());
  t->reset();
  // Polled because the last reference may be dropped on another thread. The other session held the
  // index until now, so the first reset alone could not free it.
  ASSERT_TRUE(eventually([&] { return index.expired(); }));
  EXPECT_EQ(gate_->sessions(), 0u);
  EXPECT_TRUE(registry_->indexes().empty());
  auto again = open_now(dir_);
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->handle()->index->id, id);
}

TEST_F(RegistryFake, ConsolidationMovesWatchSessionsToABroaderReadyIndexAndLeavesPinnedOnes) {
  make_registry();
  const fs::path sub = dir_ / "a" / "b";
  auto moving = open_now(sub);
  // The two sessions differ only in the watch switch, so that switch is what keeps this one in
  // place when the broader index appears.
  auto pinned = open_now(sub, opts(/*watch=*/false));
  ASSERT_TRUE(moving && pinned);
  EXPECT_EQ((*moving)->handle()->index->root, sub.string());
  std::weak_ptr<SharedIndex> narrow = (*moving)->handle()->index;
  auto broad = open_now(dir_);
  ASSERT_TRUE(broad);
  const auto broad_index = (*broad)->handle()->index;
  // The test starts no consolidation itself. Opening the broader scope must lead to one, and the
  // move may come some time after that open returns.
  ASSERT_TRUE(eventually([&] { return (*moving)->handle()->index == broad_index; }));
  // The handle is rebuilt for the new root: the scope is the same directory, but it now lies two
  // levels below the root, so the relative path goes from "" to "a/b/".
  EXPECT_EQ((*moving)->handle()->relative, "a/b/");
  EXPECT_GE((*moving)->changed().get().second, 1u);
  EXPECT_NE((*pinned)->handle()->index, broad_index);
  EXPECT_EQ((*pinned)->handle()->index->root, sub.string());
  // A later session on the subdirectory reuses the broad index.
  auto later = open_now(sub);
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)->handle()->index, broad_index);
  EXPECT_EQ((*later)->handle()->relative, "a/b/");
  // The status report lists each session's index.
  const auto sessions = registry_->session_statuses();
  ASSERT_EQ(sessions.size(), 4u);
  // The first session was opened on the subdirectory but reports the broad root after its move;
  // the second still reports its own.
  EXPECT_EQ(sessions[0].root, dir_.string());
  EXPECT_EQ(sessions[1].root, sub.string());
}

TEST_F(RegistryFake, WatchSessionsMoveOnlyToAReadyWatcher) {
  make_registry();
  const fs::path sub = dir_ / "a";
  auto watcher = open_now(sub, opts(), SessionKind::Watch);
  ASSERT_TRUE(watcher);
  const auto own = (*watcher)->handle()->index;
  // A broader index whose watcher failed is ready, but no place for a watch session.
  bootstrap_.watcher_byte = 4;
  auto broad = open_now(dir_);
  ASSERT_TRUE(broad);
  const auto broad_index = (*broad)->handle()->index;
  // Readiness only needs a watcher that is no longer starting, so a failed one does not hold it
  // back. Waiting here makes the watcher state the one remaining obstacle to the move.
  ASSERT_TRUE(eventually([&] { return broad_index->ready(); }));
  // Running a pass to its end makes the negative check meaningful: the session was considered and
  // left alone, rather than not reached yet.
  auto pass = asio::co_spawn(rt_->io(), registry_->consolidate_indexes(), asio::use_future);
  pass.get();
  EXPECT_EQ((*watcher)->handle()->index, own);
  // Once its watcher runs, the session moves.
  broad_index->status.watcher_status->store(3);
  auto again = asio::co_spawn(rt_->io(), registry_->consolidate_indexes(), asio::use_future);
  again.get();
  EXPECT_EQ((*watcher)->handle()->index, broad_index);
  // A new watch request never picks an index whose watcher failed or stopped.
  broad_index->status.watcher_status->store(5);
  bootstrap_.watcher_byte = 3;
  // Scope and options equal those of the broad index, which would normally be shared. The stopped
  // watcher alone forces a new one, and the byte was set back to 3 so that the new index gets a
  // running watcher.
  auto fresh = open_now(dir_, opts(), SessionKind::Watch);
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)->handle()->index, broad_index);
}

TEST_F(RegistryFake, ScopeErrors) {
  make_registry();
  auto missing = open_now(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "scope " + (dir_ / "missing").string() + " is unavailable: No such file or directory (os error 2)");
  std::ofstream(dir_ / "file") << "x";
  auto file = open_now(dir_ / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), "scope " + (dir_ / "file").string() + " is unavailable: not a directory");
  // The explicit length of 8 keeps the NUL and the "b" after it; built from the literal alone, the
  // string would end at "/tmp/a".
  auto nul = open_now(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().reason, "file name contained an unexpected NUL byte");
  auto root = open_now("/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind, ServiceError::Kind::ScopeRefused);
  // All four scopes are turned down before any index is created, and each failed request gives its
  // pass back.
  EXPECT_EQ(bootstrap_.entered(), 0);
  EXPECT_EQ(gate_->sessions(), 0u);
}

}  // namespace
}  // namespace quarn_mcp::registry
