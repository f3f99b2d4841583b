/*
 * Exercises watch subscriptions end to end: changes are queued on a registry, matched, and
 * delivered on the dispatcher's own thread to recording callbacks. Because delivery is
 * asynchronous, the tests that check it first synchronise by a flush, by joining a thread that
 * rebases, or by waiting on a gate. Gates also hold the callback thread still, so that a removal,
 * a rebase or the release of a reference happens while a delivery is still queued. The last test
 * checks how one set of applied changes becomes events.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/path/path.h"
#include "common/testing/temp_tree.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/watch/watch.h"

namespace quarn_search {
namespace {

using watch::WatchEvent;
using K = watch::WatchEventKind;

// Collects deliveries on the callback thread for the test thread to read; `mu` guards `calls`
// between the two. The callback captures `this`, so a recorder must stay alive until nothing
// queued can still reach it.
struct Recorded {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::vector<WatchEvent>>> calls;
  watch::WatchCallback callback() {
    return [this](std::uint64_t id, const std::vector<WatchEvent>& events) {
      std::lock_guard l(mu);
      calls.emplace_back(id, events);
    };
  }
  std::vector<WatchEvent> events() {
    std::lock_guard l(mu);
    std::vector<WatchEvent> out;
    for (auto& [id, ev] : calls) out.insert(out.end(), ev.begin(), ev.end());
    return out;
  }
};

// Holds the callback thread until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Never set back to false, so a release that comes before the wait is not lost.
  bool open = false;
  void wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// A registry based on a temporary tree. The folders must exist on disk because a pattern without
// wildcards covers a subtree only when it names an existing directory. `reg` is declared after
// `tree`, so it is destroyed first and its callback thread is joined while the folders still
// exist.
struct Fixture {
  common::testing::TempTree tree;
  std::filesystem::path base;
  WatchRegistry reg;
  Fixture() {
    tree.dir("src/gen");
    tree.dir("srcx");
    base = tree.root();
    // The first base takes the generation from 0 to 1. No callback thread runs yet, so the flush
    // inside returns at once.
    reg.rebase(base);
  }
  std::string abs(const std::string& rel) const { return (base / rel).string(); }
};

// Runs each row against its own registry, so no row sees another's subscriptions. Delivered paths
// are compared relative to the base, not to the subscription's directory, which is why a rename
// out of `src` shows up as `srcx/new`.
TEST(WatchRegistry, MatchesSubscriptionsByDirectoryPatternAndIgnores) {
  struct Row {
    const char* name;
    std::string dir;
    std::string pattern;
    std::vector<std::string> ignores;
    std::vector<std::pair<std::string, std::string>> events;  // (path, from) relative; from "" for none
    std::vector<std::string> delivered;                       // relative paths, in order
  };
  const std::vector<Row> rows = {
      {"an empty pattern takes everything", "", "  ", {}, {{"a.rs", ""}, {"src/b", ""}}, {"a.rs", "src/b"}},
      {"an existing folder takes itself and its tree, not a sibling with the same start",
       "", "src", {}, {{"src", ""}, {"src/a.rs", ""}, {"srcx/a.rs", ""}}, {"src", "src/a.rs"}},
      {"a missing path is matched exactly", "", "notes.txt", {}, {{"notes.txt", ""}, {"notes.txt.bak", ""}},
       {"notes.txt"}},
      {"a subscription directory", "src", "", {}, {{"src", ""}, {"src/x", ""}, {"srcx/x", ""}, {"a", ""}},
       {"src", "src/x"}},
      {"globs match relative to the directory", "src", "*.rs", {}, {{"src/a.rs", ""}, {"src/gen/b.rs", ""}, {"a.rs", ""}, {"src/c.ts", ""}},
       {"src/a.rs", "src/gen/b.rs"}},
      {"ignore paths and ignore globs", "", "", {"src/gen", "*.tmp", " "},
       {{"src/gen/x", ""}, {"src/a.tmp", ""}, {"src/a", ""}}, {"src/a"}},
      {"a rename into the directory is delivered", "src", "", {}, {{"src/new", "srcx/old"}}, {"src/new"}},
      {"a rename out of the directory is delivered too", "src", "", {}, {{"srcx/new", "src/old"}}, {"srcx/new"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    Recorded rec;
    auto id = f.reg.subscribe_within(f.base, row.dir, row.pattern, row.ignores, rec.callback());
    ASSERT_TRUE(id.has_value()) << id.error().display();
    std::vector<watch::RawWatchEvent> events;
    for (const auto& [p, from] : row.events)
      events.push_back({f.abs(p), from.empty() ? std::nullopt : std::optional(f.abs(from)),
                        from.empty() ? K::Modified : K::Renamed});
    f.reg.queue_events(f.base, events);
    // Callbacks run on another thread; without this wait the events could be read before they
    // arrive.
    f.reg.dispatcher().flush();
    std::vector<std::string> got;
    for (const auto& e : rec.events()) got.push_back(*common::path::relative_to(e.path, f.base.native()));
    EXPECT_EQ(got, row.delivered);
    for (const auto& e : rec.events()) {
      if (e.kind == K::Renamed) {
        EXPECT_TRUE(e.from.has_value());
      }
    }
  }
}

// The pattern and the ignore paths are resolved first, then the base is compared with the
// registry's. A registry that was never rebased has no base, so it refuses every subscription.
TEST(WatchRegistry, RefusesPatternsOutsideTheBaseAndForeignBases) {
  Fixture f;
  auto out = f.reg.subscribe_within(f.base, "src", "../../x", {}, [](auto, const auto&) {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "Invalid glob pattern '../../x': watch patterns must be inside the indexed base path");
  out = f.reg.subscribe_within(f.base, "", "", {"../y"}, [](auto, const auto&) {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "Invalid glob pattern '../y': ignore patterns must be inside the indexed base path");
  out = f.reg.subscribe_within(f.base / "src", "", "", {}, [](auto, const auto&) {});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is<Error::WatchBaseChanged>());
  WatchRegistry unset;
  EXPECT_TRUE(unset.subscribe_within(f.base, "", "", {}, [](auto, const auto&) {}).error().is<Error::WatchBaseChanged>());
  EXPECT_FALSE(unset.dispatcher().running());  // nothing was started for a refused subscription
}

// Queues 300 files and one rescan, 301 events, which split as 128 + 128 + 45. Indices 128 to 255
// form the second chunk, so it opens with `f128`; the third holds the 44 files `f256` to `f299`
// and then the rescan.
TEST(WatchRegistry, RescanReachesEverySubscriptionAndLongListsArriveInOrderedChunks) {
  Fixture f;
  Recorded exact, all;
  // No queued file has this path, so the single event recorded shows that a rescan bypasses both
  // pattern and ignore rules.
  auto a = f.reg.subscribe_within(f.base, "", "only/this", {"*"}, exact.callback());
  auto b = f.reg.subscribe_within(f.base, "", "", {}, all.callback());
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, *b);
  std::vector<watch::RawWatchEvent> events;
  for (int i = 0; i < 300; ++i) events.push_back({f.abs(std::string("f").append(std::to_string(i))), std::nullopt, K::Created});
  events.push_back({f.base.string(), std::nullopt, K::Rescan});
  f.reg.queue_events(f.base, events);
  f.reg.queue_events(f.base / "elsewhere", events);  // another base: dropped
  f.reg.dispatcher().flush();
  ASSERT_EQ(exact.events(), (std::vector<WatchEvent>{{f.base.string(), std::nullopt, K::Rescan}}));
  std::lock_guard l(all.mu);
  ASSERT_EQ(all.calls.size(), 3u);
  EXPECT_EQ(all.calls[0].second.size(), 128u);
  EXPECT_EQ(all.calls[1].second.size(), 128u);
  EXPECT_EQ(all.calls[2].second.size(), 45u);
  EXPECT_EQ(all.calls[1].second.front().path, f.abs("f128"));
  EXPECT_EQ(all.calls[2].second.back().kind, K::Rescan);
}

// Both deliveries sit in one batch behind the gated listener, stamped with generation 1. The
// removal clears one subscription's active flag and the rebase moves the other to generation 2, so
// neither passes the check made just before the call.
TEST(WatchRegistry, RemovalAndRebaseDropQueuedDeliveries) {
  Fixture f;
  Recorded removed, rebased;
  auto r1 = f.reg.subscribe_within(f.base, "", "", {}, removed.callback());
  auto r2 = f.reg.subscribe_within(f.base, "", "", {}, rebased.callback());
  ASSERT_TRUE(r1 && r2);
  Gate gate;
  f.reg.dispatcher().deliver_listener([&] { gate.wait(); });
  f.reg.queue_events(f.base, {{f.abs("a"), std::nullopt, K::Created}});
  EXPECT_TRUE(f.reg.remove(*r1));
  // Needs its own thread: rebase waits for the callback thread, which stays blocked until this
  // thread opens the gate.
  std::thread rebase([&] { f.reg.rebase(f.tree.dir("srcx")); });
  // The rebase has restamped the subscriptions once the generation moved; it then waits for the gate.
  for (int i = 0; i < 1'000'000 && f.reg.generation() != 2; ++i) std::this_thread::yield();
  ASSERT_EQ(f.reg.generation(), 2u);
  gate.release();
  rebase.join();  // returns once the callback thread has passed the queued batch
  EXPECT_TRUE(removed.events().empty());
  EXPECT_TRUE(rebased.events().empty());
  EXPECT_EQ(f.reg.subscriptions().size(), 1u);  // the rebased subscription keeps its id
  EXPECT_EQ(f.reg.subscriptions()[0]->id, *r2);
}

// `bad` is subscribed first and so comes first in each batch; `good` receiving both events shows
// that a throw ends neither the batch nor the thread. Two batches give two logged callback
// failures, the listener between them one.
TEST(CallbackDispatcher, AThrowingCallbackIsIsolated) {
  Fixture f;
  Recorded good;
  auto bad = f.reg.subscribe_within(f.base, "", "", {},
                                    [](std::uint64_t, const std::vector<WatchEvent>&) { throw std::runtime_error("no"); });
  ASSERT_TRUE(bad);
  ASSERT_TRUE(f.reg.subscribe_within(f.base, "", "", {}, good.callback()));
  EXPECT_TRUE(f.reg.dispatcher().start());  // a second start keeps the running thread
  log::CaptureForTest capture(log::Level::Error);
  f.reg.queue_events(f.base, {{f.abs("a"), std::nullopt, K::Created}});
  // A plain bool is enough: the callback thread writes it and this thread reads it only after the
  // flush has returned.
  bool listener_ran = false;
  f.reg.dispatcher().deliver_listener([&] { listener_ran = true; throw std::runtime_error("also no"); });
  f.reg.queue_events(f.base, {{f.abs("b"), std::nullopt, K::Created}});
  f.reg.dispatcher().flush();
  EXPECT_EQ(good.events().size(), 2u);
  EXPECT_TRUE(listener_ran);
  int panicked = 0, listener = 0;
  for (const auto& line : capture.lines()) {
    if (line.find("watch callback panicked sub=" + std::to_string(*bad)) != std::string::npos) ++panicked;
    if (line.find("listener panicked") != std::string::npos) ++listener;
  }
  EXPECT_EQ(panicked, 2);
  EXPECT_EQ(listener, 1);
}

// The gate holds the delivery back until `reg` is reset, which leaves `last` as the only owner.
// The callback then destroys the registry on the very thread its dispatcher would otherwise join.
// The running callback stays valid because the delivery being handled holds its own reference to
// the subscription.
TEST(CallbackDispatcher, ReleasingTheLastRegistryReferenceInACallbackDoesNotHang) {
  common::testing::TempTree tree;
  auto reg = std::make_shared<WatchRegistry>();
  reg->rebase(tree.root());
  std::shared_ptr<WatchRegistry> last = reg;
  Gate gate, done;
  ASSERT_TRUE(reg->subscribe_within(tree.root(), "", "", {}, [&](std::uint64_t, const std::vector<WatchEvent>&) {
    last.reset();  // the registry and its dispatcher end here, on the callback thread
    done.release();
  }));
  reg->dispatcher().deliver_listener([&] { gate.wait(); });
  reg->queue_events(tree.root(), {{(tree.root() / "a").string(), std::nullopt, K::Created}});
  reg.reset();
  gate.release();
  done.wait();
}

// Six changed paths give five events: `old` is the source of the rename to `new`, so its removal
// is folded into that event. `before` is not among the removed files, yet its rename is still
// reported, because the map alone decides.
TEST(PublishWatchEvents, BuildsRemovedCreatedRenamedAndModified) {
  Fixture f;
  Recorded rec;
  ASSERT_TRUE(f.reg.subscribe_within(f.base, "", "", {}, rec.callback()));
  watch::AppliedChanges changes;
  changes.removed = {{f.abs("gone"), {}}, {f.abs("old"), {}}};
  changes.added = {{f.abs("new"), {}}, {f.abs("fresh"), {}}};
  changes.modified = {f.abs("edited"), f.abs("moved-and-edited")};
  const std::unordered_map<std::string, std::string> renames = {{f.abs("new"), f.abs("old")},
                                                                {f.abs("moved-and-edited"), f.abs("before")}};
  reconcile::publish_watch_events(f.base, f.reg, changes, renames);
  f.reg.dispatcher().flush();
  EXPECT_EQ(rec.events(), (std::vector<WatchEvent>{{f.abs("gone"), std::nullopt, K::Removed},
                                                   {f.abs("new"), f.abs("old"), K::Renamed},
                                                   {f.abs("fresh"), std::nullopt, K::Created},
                                                   {f.abs("edited"), std::nullopt, K::Modified},
                                                   {f.abs("moved-and-edited"), f.abs("before"), K::Renamed}}));
}

}  // namespace
}  // namespace quarn_search
