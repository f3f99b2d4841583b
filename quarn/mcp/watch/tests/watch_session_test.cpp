// Watch sessions in process over a socket pair, on real pickers with running watchers; batches are injected
// through the subscription's own callback (as the watch callback thread calls it). Merging and the
// overflow frame, a removed directory, a move to a broader index, and a client that sent a stray byte.
#include <sys/socket.h>

#include "quarn/core/picker/shared_picker.h"
#include "quarn/mcp/program/tests/session_rig.h"
#include "quarn/mcp/watch/watch_session.h"

namespace quarn_mcp::watch {
namespace {

using namespace quarn_mcp::testing;
using quarn_service::SessionKind;
using Raw = quarn_search::watch::WatchEvent;
using RawKind = quarn_search::watch::WatchEventKind;

// The callback of the index's only subscription, once it is registered.
std::shared_ptr<quarn_search::WatchSub> subscription_of(const SessionIndex& index) {
  // Stays null if the condition is never met; inject checks for that.
  std::shared_ptr<quarn_search::WatchSub> found;
  eventually([&] {
    // Exactly one subscription is required, so this helper fits only an index that a single
    // session watches.
    auto subs = index.picker->watch_registry->subscriptions();
    if (subs.size() == 1 && subs[0]->callback) found = subs[0];
    return found != nullptr;
  });
  return found;
}

// Runs the callback on the test's own thread. The assertion leaves only this helper, so after a
// null subscription the calling test goes on, already marked as failed.
void inject(const std::shared_ptr<quarn_search::WatchSub>& sub, std::vector<Raw> batch) {
  ASSERT_TRUE(sub);
  (*sub->callback)(sub->id, batch);
}

// An event on the wire is an array, not an object. Its third place is null because none of the
// events expected here is a rename.
json event(const std::string& path, const std::string& kind) { return json::array({path, kind, nullptr}); }

class WatchSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("a.txt", "x\n");
    tree.file("sub/b.txt", "x\n");
  }
  // Starts a session on the rig and hands back its future result and the client end. The record
  // and the request are captured by value because the session runs after this call has returned.
  auto serve(std::shared_ptr<SessionRecord> record, quarn_service::WatchRequest request = {}) {
    return rig.start([this, record, request](SessionStream s) {
      return serve_watch_subscription(record, request, std::move(s), rig.blocking());
    });
  }
  // Declared before the rig and so destroyed after it: the sessions and pickers go first, while
  // the directory they watch still stands.
  TempTree tree;
  Rig rig;
};

TEST_F(WatchSessionTest, MergedEventsAndOneRescanFrameForAnOverflow) {
  auto record = rig.open(tree.root(), SessionKind::Watch, true);
  auto [done, client] = serve(record);
  // The reply is written only after the registration succeeded, so reading it first means the
  // subscription already exists.
  ASSERT_EQ(client->line(), (json{{"reply", "ready"}, {"warnings", json::array()}}));
  auto sub = subscription_of(*record->current_index());
  const std::string r = tree.root().string();
  // One batch with two merges: created then modified stays a creation, created then removed leaves
  // the removal. None of these files exists on disk, so the running watcher adds nothing of its
  // own.
  inject(sub, {{r + "/n.txt", std::nullopt, RawKind::Created}, {r + "/n.txt", std::nullopt, RawKind::Modified},
               {r + "/gone.txt", std::nullopt, RawKind::Created}, {r + "/gone.txt", std::nullopt, RawKind::Removed}});
  EXPECT_EQ(client->frame(), (json{{"Events", {event("n.txt", "Created"), event("gone.txt", "Removed")}}}));

  std::vector<Raw> flood;
  // One more than the 4096 entries the queue holds, with distinct names so that none merge.
  for (int i = 0; i < 4097; ++i) flood.push_back({r + "/f" + std::to_string(i), std::nullopt, RawKind::Created});
  inject(sub, flood);
  EXPECT_EQ(client->frame(), (json{{"Events", {event("", "Rescan")}}}));

  // A backlog below the limit goes out in frames of at most 128 events.
  std::vector<Raw> many;
  for (int i = 0; i < 300; ++i) many.push_back({r + "/m" + std::to_string(i), std::nullopt, RawKind::Modified});
  inject(sub, many);
  std::size_t seen = 0;
  // How the backlog is cut depends on when the forwarder takes it, so only the sum and the size
  // limit of a frame are checked.
  while (seen < 300) {
    auto f = client->frame();
    ASSERT_TRUE(f);
    ASSERT_LE((*f)["Events"].size(), 128u);
    seen += (*f)["Events"].size();
  }
  client->close_all();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  // A client that leaves is a normal end, not an error.
  EXPECT_TRUE(done.get().has_value());
}

TEST_F(WatchSessionTest, ARemovedDirectorySendsTheQueuedEventsThenFailedThenEnds) {
  auto whole = rig.open(tree.root(), SessionKind::Watch, true);
  SessionIndex index = *whole->current_index();
  // The index covers the whole tree while the session's scope is only sub, so the directory can
  // vanish without the index losing its root.
  index.relative_dir = "sub/";
  const fs::path dir = tree.root() / "sub";
  auto record = std::make_shared<MovableRecord>(dir, index);
  auto [done, client] = serve(record);
  ASSERT_EQ(client->line(), (json{{"reply", "ready"}, {"warnings", json::array()}}));
  inject(subscription_of(index), {{(dir / "x.txt").string(), std::nullopt, RawKind::Created}});
  // The periodic health check notices the missing directory. The real watcher may report removals
  // of its own meanwhile, so the number of frames before the last one is open.
  fs::remove_all(dir);
  std::vector<json> frames;
  for (;;) {
    auto f = client->frame();
    if (!f) break;
    frames.push_back(*f);
  }
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.back(), (json{{"Failed", {"scope", dir.string(), "the directory was removed"}}}));
  bool injected_seen = false;
  // Leaves out the last frame, the failure; whatever came before it has to carry events.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_TRUE(frames[i].contains("Events")) << frames[i].dump();
    for (const auto& e : frames[i]["Events"]) injected_seen |= e == event("x.txt", "Created");
  }
  EXPECT_TRUE(injected_seen) << "the queued events come before the Failed frame";
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
}

TEST_F(WatchSessionTest, AMoveToABroaderIndexSendsARescanThenOnlyTheNewIndexsEvents) {
  const fs::path dir = tree.root() / "sub";
  auto narrow = rig.open(dir, SessionKind::Watch, true, true);
  auto broad = rig.open(tree.root(), SessionKind::Watch, true);
  SessionIndex from = *narrow->current_index();
  SessionIndex to = *broad->current_index();
  to.relative_dir = "sub/";
  auto record = std::make_shared<MovableRecord>(dir, from);
  auto [done, client] = serve(record);
  ASSERT_EQ(client->line(), (json{{"reply", "ready"}, {"warnings", json::array()}}));
  // Fetched before the move, since the registry drops it afterwards. The shared pointer keeps the
  // callback callable, which lets the test play a late batch from the old watcher.
  auto old_sub = subscription_of(from);
  ASSERT_TRUE(old_sub);

  record->move_to(to);
  // The "Rescan" is owed as soon as the generation advances, whether or not the new registration
  // is in place. The new subscription is therefore looked up separately, with its own wait.
  EXPECT_EQ(client->frame(), (json{{"Events", {event("", "Rescan")}}}));
  auto new_sub = subscription_of(to);
  // The old registration's batches carry the old generation and are dropped.
  inject(old_sub, {{(dir / "old.txt").string(), std::nullopt, RawKind::Created}});
  // Injected after the stale batch, so old.txt would turn up in or before the next frame if its
  // generation were still accepted.
  inject(new_sub, {{(dir / "new.txt").string(), std::nullopt, RawKind::Created}});
  EXPECT_EQ(client->frame(), (json{{"Events", {event("new.txt", "Created")}}}));
  // Polled, because the release is posted to the blocking pool and runs some time after the move.
  EXPECT_TRUE(eventually([&] { return from.picker->watch_registry->subscriptions().empty(); }))
      << "the old registration is released";
  client->close_all();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
}

TEST_F(WatchSessionTest, AClientThatSentAStrayByteAndLeftIsGoneAtOnce) {
  auto record = rig.open(tree.root(), SessionKind::Watch, true);
  auto index = *record->current_index();
  auto [done, client] = serve(record);
  ASSERT_EQ(client->line(), (json{{"reply", "ready"}, {"warnings", json::array()}}));
  // The byte lies ahead of the end of input, so the session has to read and discard it before it
  // can see that the client left.
  client->send_raw("x");
  ::shutdown(client->fd(), SHUT_WR);
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_TRUE(eventually([&] { return index.picker->watch_registry->subscriptions().empty(); }))
      << "the registration is released though nobody waits for it";
}

TEST_F(WatchSessionTest, RefusedRegistrationsAnswerAnErrorAndKeepNothing) {
  auto record = rig.open(tree.root(), SessionKind::Watch, true);
  auto index = *record->current_index();
  quarn_service::WatchRequest bad;
  // The bracket is never closed, so compiling the glob fails inside the registration job and the
  // fault is put on the request.
  bad.pattern = "a[";
  auto [done, client] = serve(record, bad);
  auto reply = client->line();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["reply"], "error");
  EXPECT_EQ((*reply)["error"]["kind"], "invalid_request");
  EXPECT_EQ((*reply)["error"]["reason"], "Invalid glob pattern 'a[': failed to compile glob");
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  // Checked once without polling: a refused registration never entered the registry, so there is
  // no release to wait for.
  EXPECT_TRUE(index.picker->watch_registry->subscriptions().empty());

  // An index without a watcher.
  auto unwatched = rig.open(tree.root() / "sub", SessionKind::Program, false, true);
  auto [done2, client2] = serve(unwatched);
  auto refused = client2->line();
  ASSERT_TRUE(refused);
  // The same path as a bad pattern, but the fault lies with the index, hence another kind of
  // error.
  EXPECT_EQ((*refused)["error"]["kind"], "index");
  EXPECT_EQ((*refused)["error"]["reason"], "File system watching is disabled for this picker");
  ASSERT_EQ(done2.wait_for(kBound), std::future_status::ready);
}

}  // namespace
}  // namespace quarn_mcp::watch
