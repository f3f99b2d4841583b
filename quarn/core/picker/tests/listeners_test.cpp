/*
 * Checks how listeners are called and removed, and how the shared picker handle passes requests on
 * to the watcher and the writer. The listener tests call the sets directly on the test thread. The
 * later ones put a built picker straight into the slot, without a NewPicker command, so no scan
 * runs and a fake watcher or intake can record what arrives. Some answers come from another
 * thread, so counters and kept events that cross threads are atomic or under a mutex.
 */
#include "quarn/core/picker/listeners.h"

#include <gtest/gtest.h>

#include "common/testing/temp_tree.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/core/picker/writer/change_intake.h"

#include <chrono>
#include <thread>

namespace quarn_search {
namespace {

TEST(ListenersTest, CallbackDroppingItsOwnSubscriptionDoesNotDeadlockAndIsNotCalledAgain) {
  auto set = IndexListeners::make();
  int calls = 0;
  // Declared before the callback, which captures it by reference and releases it later, during the
  // first notify().
  ListenerSubscription sub;
  sub = set->subscribe([&] {
    ++calls;
    sub.release();
  });
  // The callback removes itself while the set is delivering. If the set held its lock during the
  // call, release() would wait on it forever.
  set->notify();
  set->notify();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(set->size(), 0u);
}

TEST(ListenersTest, RemovalKeepsTheOrderAndSubscriptionsMayOutliveTheSet) {
  auto set = IndexListeners::make();
  std::vector<int> order;
  auto a = set->subscribe([&] { order.push_back(1); });
  auto b = set->subscribe([&] { order.push_back(2); });
  auto c = set->subscribe([&] { order.push_back(3); });
  EXPECT_NE(a.id(), b.id());
  b.release();
  set->notify();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // a and c still exist here, and a is destroyed only at the end of the test, so both must cope
  // with a set that is gone.
  set.reset();
  c.release();  // the set is gone: nothing happens
}

// A registration is called if the path lies at or below it, or above it: "/w" reaches both. Whole
// path components are compared, so "/w/srcx" does not match "/w/src". A trailing slash does not
// affect the match, and the callback gets the path as it was given.
TEST(ListenersTest, KeyedDeliveriesSelectRelatedRegistrations) {
  auto set = KeyedListeners::make();
  std::vector<std::string> got;
  auto src = set->subscribe("/w/src", [&](const std::filesystem::path& p) { got.push_back("src:" + p.string()); });
  auto file = set->subscribe("/w/src/a.rs", [&](const std::filesystem::path& p) { got.push_back("a:" + p.string()); });
  struct Case {
    const char* path;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{"/w/src/a.rs", {"src:/w/src/a.rs", "a:/w/src/a.rs"}}, Case{"/w", {"src:/w", "a:/w"}},
                        Case{"/w/srcx", {}}, Case{"/w/lib", {}}, Case{"/w/src/", {"src:/w/src/", "a:/w/src/"}}}) {
    SCOPED_TRACE(c.path);
    got.clear();
    set->deliver(c.path);
    EXPECT_EQ(got, c.want);
  }
  got.clear();
  set->deliver_rename("/w/src/a.rs", "/w/src/b.rs");
  // The folder registration contains both ends of the rename and is not called. The one on the
  // file matches only the old path and receives that.
  EXPECT_EQ(got, std::vector<std::string>{"a:/w/src/a.rs"});
}

TEST(SharedPickerTest, NewStateReadsEmptyAndUnwatchFindsEachIdOnce) {
  auto shared = SharedFilePicker::make();
  EXPECT_FALSE(*shared.read());
  EXPECT_TRUE(shared.trigger_full_rescan_async().error().is<Error::FilePickerMissing>());
  EXPECT_EQ(shared.repository_record(), std::nullopt);
  auto& reg = *shared.inner()->watch_registry;
  reg.add(1);
  reg.add(2);
  auto third = reg.add(3);
  EXPECT_TRUE(shared.unwatch(1));
  // The id was removed by the call before, so a second unwatch reports that nothing was found.
  EXPECT_FALSE(shared.unwatch(1));
  std::vector<std::uint64_t> ids;
  for (const auto& s : reg.subscriptions()) ids.push_back(s->id);
  // After removing 1 from 1, 2, 3 the last entry stands in the free place, so callers cannot rely
  // on the order of registration.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 2}));
  EXPECT_TRUE(shared.unwatch(3));
  // The test's own shared pointer keeps the subscription alive after removal, and its flag tells
  // other holders that it has ended.
  EXPECT_FALSE(third->active.load());
  EXPECT_TRUE(reg.rebase("/w"));
  // "/w/" is the same root as "/w", so nothing changes and the generation is not raised. Two real
  // changes out of three calls give generation 2.
  EXPECT_FALSE(reg.rebase("/w/"));
  EXPECT_TRUE(reg.rebase("/x"));
  EXPECT_EQ(reg.generation(), 2u);
}

}  // namespace
}  // namespace quarn_search

namespace quarn_search {
namespace {

class FakeWatcher final : public BackgroundWatcher {
 public:
  void stop() override { ++stops; }
  std::shared_ptr<GitDirs> git_dirs() const override { return dirs; }
  bool request_ref_watch_sync(picker::writer::ReplySender<bool> done) override {
    ++syncs;
    // The sender is moved into the thread, which answers after this function may already have
    // returned. The caller waiting for the reply must therefore accept it from another thread.
    std::thread([d = std::move(done)]() mutable { d.send(true); }).detach();  // answered by "its thread"
    return true;
  }
  bool announce_git_state() override { return true; }
  void enable_follow_up_restarts() override {}
  std::shared_ptr<walk::DirHook> directory_hook() override { return nullptr; }
  std::shared_ptr<live::Watches> watches() const override { return nullptr; }
  std::shared_ptr<GitDirs> dirs = std::make_shared<GitDirs>();
  std::atomic<int> syncs{0};
  int stops = 0;
};

TEST(SharedPickerTest, WatcherRequestsReachTheInstalledWatcher) {
  common::testing::TempTree t;
  auto shared = SharedFilePicker::make();
  shared.sync_ref_watches();  // no picker: returns at once
  EXPECT_EQ(shared.git_dirs(), nullptr);
  FilePickerOptions o;
  o.base_path = t.root().string();
  o.watch = true;
  auto picker = FilePicker::build(shared, {}, o, {});
  ASSERT_TRUE(picker);
  auto watcher = std::make_unique<FakeWatcher>();
  // Taken before ownership moves into the picker. The pointer is good only while the picker keeps
  // the watcher, so it is not used after the monitor is stopped below.
  FakeWatcher* w = watcher.get();
  (*picker)->set_background_watcher(std::move(watcher));
  shared.inner()->picker.write().replace(std::move(*picker));

  shared.sync_ref_watches();
  // Exactly one: the earlier call, made without a picker, did not reach any watcher.
  EXPECT_EQ(w->syncs.load(), 1);
  w->dirs->insert("/w/.git", "/w");
  w->dirs->insert("/w/wt/.git", "/w/wt");
  w->dirs->insert("/x/.git", "/x");
  ASSERT_EQ(shared.git_dirs(), w->dirs);
  // Removes the entries for "/w" and for "/w/wt" below it. The handle returned the watcher's own
  // map, so the change shows through w->dirs too.
  shared.forget_git_dirs_under("/w");
  ASSERT_EQ(w->dirs->size(), 1u);
  EXPECT_TRUE(w->dirs->find("/x/.git"));

  // Stopping the monitor detaches and stops the watcher and publishes Stopped.
  auto guard = shared.inner()->picker.write();
  guard->stop_background_monitor();
  EXPECT_EQ(guard->signals().watcher_status->load(), static_cast<std::uint8_t>(WatcherStatus::Stopped));
  EXPECT_FALSE(guard->has_background_watcher());
  EXPECT_TRUE(guard->monitor_stopped());
}

// A change intake that keeps the events of the sets it applies, slowly: a caller that did not wait for the
// writer would return before they are kept.
class KeepingIntake final : public ChangeIntake {
 public:
  struct Set final : PendingChanges {
    std::vector<quarn_debouncer::StampedEvent> events;
  };
  std::unique_ptr<PendingChanges> new_set(const std::string&) override { return std::make_unique<Set>(); }
  void collect(PendingChanges& set, const std::shared_ptr<SharedPickerInner>&,
               std::vector<quarn_debouncer::StampedEvent> events, WriterRepository) override {
    // The cast holds because new_set() makes every set this intake is given, and it makes only
    // this type.
    auto& into = static_cast<Set&>(set).events;
    for (auto& e : events) into.push_back(std::move(e));
  }
  std::optional<RescanReason> apply(const std::shared_ptr<SharedPickerInner>&, const FrecencyHandle&, PickerMode,
                                    std::unique_ptr<PendingChanges> set, bool, WriterRepository) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // apply() runs on the writer's thread while the test reads kept on its own, so both take this
    // mutex.
    std::lock_guard l(mu);
    for (auto& e : static_cast<Set&>(*set).events) kept.push_back(std::move(e.event));
    // No value means that the changes were taken in and no rescan is asked for.
    return std::nullopt;
  }
  std::mutex mu;
  std::vector<quarn_debouncer::Event> kept;
};

// Reported paths reach the writer as one modification each, and the call returns once the writer has taken
// them in; without a picker the writer is not asked, and a writer that cannot run answers false, not never.
TEST(SharedPickerTest, ReportedChangesReturnOnceTheWriterAnswers) {
  struct Case {
    const char* name;
    bool picker;
    bool writer_starts;
    bool applied;
  };
  const Case cases[] = {
      {"applied by the writer", true, true, true},
      {"no picker", false, true, false},
      {"no writer", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::testing::TempTree t;
    auto intake = std::make_shared<KeepingIntake>();
    auto starts = std::make_shared<std::atomic<int>>(0);
    WriterEnv env = default_writer_env();
    env.intake = intake;
    // The real starter is captured here before the assignment replaces it; calling
    // env.start_thread inside the body would call this function again.
    env.start_thread = [starts, real = env.start_thread, ok = c.writer_starts](
                           std::function<void()> body) -> std::expected<void, Error> {
      // Counted before the refusal, so an attempt that fails is seen as well.
      starts->fetch_add(1);
      if (!ok) return std::unexpected(Error::ThreadStart{IoError::custom("no thread")});
      return real(std::move(body));
    };
    auto shared = SharedFilePicker::make(env);
    if (c.picker) {
      FilePickerOptions o;
      o.base_path = t.root().string();
      auto picker = FilePicker::build(shared, {}, o, {});
      ASSERT_TRUE(picker);
      shared.inner()->picker.write().replace(std::move(*picker));
    }
    // Neither file is created on disk: the paths alone are passed on.
    const std::vector<std::string> paths = {(t.root() / "a.txt").string(), (t.root() / "b/c.txt").string()};
    EXPECT_EQ(shared.apply_reported_changes(paths), c.applied);
    std::lock_guard l(intake->mu);
    if (!c.applied) {
      EXPECT_TRUE(intake->kept.empty());
      // Without a picker no thread start is even tried. With one, the refused start is tried once
      // and the call returns false.
      EXPECT_EQ(starts->load(), c.picker ? 1 : 0);
      continue;
    }
    // The call has returned, so the events must already be kept: one for each path, in the order
    // given.
    ASSERT_EQ(intake->kept.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(intake->kept[i].kind, quarn_debouncer::EventKind::modify_any());
      EXPECT_EQ(intake->kept[i].paths, std::vector<std::string>{paths[i]});
    }
  }
}

}  // namespace
}  // namespace quarn_search
