// The watch subscription's queue on its own: merge sequences, compaction, the overflow to one "Rescan",
// generations, the forwarder's take order, the translation of watcher events and listener paths, frames.
#include <gtest/gtest.h>

#include "quarn/mcp/watch/subscription_state.h"

namespace quarn_mcp::watch {
namespace {

using Raw = quarn_search::watch::WatchEvent;
using RawKind = quarn_search::watch::WatchEventKind;
using K = EventKind;

// Builds one queue event. The former path stays empty unless given, and only the rename cases here
// give it.
Event ev(K kind, std::string path, std::optional<std::string> from = std::nullopt) {
  Event e;
  e.kind = kind;
  e.path = std::move(path);
  e.from = std::move(from);
  return e;
}

// Renders events as one comparable string, such as "Renamed b <- a, Removed c". The name table is
// indexed by the numeric value of the kind, so its order must follow the enumerators of EventKind.
// An empty path leaves a trailing space, which is why "Rescan " is expected further down.
std::string text(const std::vector<Event>& events) {
  static const char* names[] = {"Created", "Modified", "Removed", "Renamed", "Rescan", "Repository", "Refs"};
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ", ";
    out += std::string(names[static_cast<int>(e.kind)]) + " " + e.path;
    if (e.from) out += " <- " + *e.from;
  }
  return out;
}

// A file's key is its current path. That is why a rename followed by the removal of b yields two
// removals: the rename is gone from the queue, so the disappearance of a has to be told
// separately.
TEST(EventQueue, MergeSequences) {
  struct Case {
    const char* name;
    std::vector<Event> in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"created then modified is created", {ev(K::Created, "a"), ev(K::Modified, "a")}, "Created a"},
      {"created then removed is removed", {ev(K::Created, "a"), ev(K::Removed, "a")}, "Removed a"},
      {"modified twice is one, at the later place",
       {ev(K::Modified, "a"), ev(K::Created, "b"), ev(K::Modified, "a")},
       "Created b, Modified a"},
      {"renamed then modified stays renamed", {ev(K::Renamed, "b", "a"), ev(K::Modified, "b")}, "Renamed b <- a"},
      {"renamed A to B then B removed", {ev(K::Renamed, "b", "a"), ev(K::Removed, "b")}, "Removed a, Removed b"},
      {"a pending entry of the former path stays and is sent",
       {ev(K::Modified, "a"), ev(K::Renamed, "b", "a"), ev(K::Modified, "a")},
       "Modified a, Renamed b <- a, Modified a"},
      {"removed then created is created", {ev(K::Removed, "a"), ev(K::Created, "a")}, "Created a"},
      {"repository and refs keys are apart from file keys",
       {ev(K::Modified, "r"), ev(K::Repository, "r"), ev(K::Refs, "r"), ev(K::Repository, "r")},
       "Modified r, Refs r, Repository r"},
  };
  for (const auto& c : cases) {
    // A fresh queue per case, so no pending entry leaks from one sequence into the next.
    EventQueue q;
    for (const auto& e : c.in) q.queue_event(e);
    EXPECT_EQ(text(q.take_events()), c.out) << c.name;
    EXPECT_EQ(q.live(), 0u) << c.name;
  }
}

// Removing the same path again moves its entry to the end and leaves a dead one behind. Without
// compaction the 1001 calls would leave 1001 entries for two live keys.
TEST(EventQueue, TombstonesAreCompactedPastTwiceLivePlus128) {
  EventQueue q;
  q.queue_event(ev(K::Created, "kept"));
  for (int i = 0; i < 1000; ++i) q.queue_event(ev(K::Removed, "churn"));
  // live is 2; the list never holds more than 2 x 2 + 128 entries.
  EXPECT_EQ(q.live(), 2u);
  // With two live keys the bound is 2 * 2 + 128 = 132 entries.
  EXPECT_LE(q.entry_count(), 2 * q.live() + 128);
  // Merging still finds the right entries after compaction.
  q.queue_event(ev(K::Modified, "kept"));
  // The modification is absorbed by the pending creation, which keeps its place ahead of the
  // removal. A stale position after compaction would show up here as a wrong order or a second
  // entry.
  EXPECT_EQ(text(q.take_events()), "Created kept, Removed churn");
}

// The paths differ in their number, so nothing merges and n raw events make n pending entries.
std::vector<Raw> distinct_creations(int n, const std::string& dir) {
  std::vector<Raw> batch;
  for (int i = 0; i < n; ++i) batch.push_back(Raw{dir + "/f" + std::to_string(i), std::nullopt, RawKind::Created});
  return batch;
}

// The limit is inclusive: 4096 pending entries still go out one by one, and the 4097th replaces
// them with a single "Rescan".
TEST(SubscriptionState, MoreThan4096PendingBecomeOneRescan) {
  SubscriptionState s;
  s.deliver_batch(0, "/w", distinct_creations(4096, "/w"));
  auto first = s.take();
  ASSERT_TRUE(std::holds_alternative<Events>(first));
  EXPECT_EQ(std::get<Events>(first).events.size(), 4096u);

  s.deliver_batch(0, "/w", distinct_creations(4097, "/w"));
  // Events arriving before the owed "Rescan" is taken are not queued.
  s.deliver_batch(0, "/w", distinct_creations(1, "/w/later"));
  EXPECT_TRUE(std::holds_alternative<Rescan>(s.take()));
  // Waiting right after the "Rescan" proves that /w/later/f0 was dropped and not kept for the next
  // take.
  EXPECT_TRUE(std::holds_alternative<Wait>(s.take()));
}

// Follows one state through its life: events, a move, a failure, the end. A fresh state accepts
// generation 0, and advancing returns the number the next registration has to deliver with.
TEST(SubscriptionState, GenerationsFailureAndTakeOrder) {
  SubscriptionState s;
  s.deliver_batch(0, "/w", {Raw{"/w/a", std::nullopt, RawKind::Created}});
  // A move: the queue is dropped, a "Rescan" owed, and batches of the old registration are dropped.
  EXPECT_EQ(s.advance_generation(), 1u);
  // Still generation 0 while the state is at 1, so this batch must leave no trace behind the
  // "Rescan".
  s.deliver_batch(0, "/w", {Raw{"/w/old", std::nullopt, RawKind::Created}});
  EXPECT_TRUE(std::holds_alternative<Rescan>(s.take()));
  s.deliver_batch(1, "/w", {Raw{"/w/new", std::nullopt, RawKind::Modified}});
  s.fail(quarn_service::ServiceError::scope("/w", "the directory was removed"));
  // Closed: nothing more is queued, but what was queued goes out before the final error.
  s.deliver_batch(1, "/w", {Raw{"/w/late", std::nullopt, RawKind::Created}});
  auto events = s.take();
  ASSERT_TRUE(std::holds_alternative<Events>(events));
  EXPECT_EQ(text(std::get<Events>(events).events), "Modified new");
  auto final = s.take();
  ASSERT_TRUE(std::holds_alternative<Final>(final));
  EXPECT_EQ(std::get<Final>(final).error.display(), "scope /w is unavailable: the directory was removed");
  EXPECT_TRUE(std::holds_alternative<End>(s.take()));
}

// The version stands in for a stored wake-up: a waiter that remembers an earlier version notices
// deliveries made while it was not waiting.
TEST(SubscriptionState, WakeKeepsOnePermit) {
  SubscriptionState s;
  const auto before = s.wake_version();
  s.deliver_batch(0, "/w", {Raw{"/elsewhere/a", std::nullopt, RawKind::Created}});
  EXPECT_EQ(s.wake_version(), before) << "nothing queued, nobody woken";
  s.deliver_batch(0, "/w", {Raw{"/w/a", std::nullopt, RawKind::Created}});
  s.deliver_batch(0, "/w", {Raw{"/w/b", std::nullopt, RawKind::Created}});
  EXPECT_NE(s.wake_version(), before);
}

// Paths are matched by whole components, so /wx/a is not inside /w. A rename crossing the border
// turns into a creation or a removal, depending on which end is inside. The byte ff is not valid
// UTF-8 and comes out as the replacement character, ef bf bd.
TEST(Translate, WatcherEvents) {
  struct Case {
    Raw raw;
    std::string out;  // "" when skipped
  };
  const std::vector<Case> cases = {
      {{"/w/src/a.rs", std::nullopt, RawKind::Created}, "Created src/a.rs"},
      {{"/w/a", std::nullopt, RawKind::Modified}, "Modified a"},
      {{"/w", std::nullopt, RawKind::Removed}, "Removed "},
      {{"/wx/a", std::nullopt, RawKind::Created}, ""},
      {{"/w/b", "/w/a", RawKind::Renamed}, "Renamed b <- a"},
      {{"/w/b", "/out/a", RawKind::Renamed}, "Created b"},
      {{"/out/b", "/w/a", RawKind::Renamed}, "Removed a"},
      {{"/out/b", "/out/a", RawKind::Renamed}, ""},
      {{"/w/x", std::nullopt, RawKind::Rescan}, "Rescan "},
      {{"/w/bad\xff", std::nullopt, RawKind::Created}, "Created bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto got = translate("/w", c.raw);
    EXPECT_EQ(got ? text({*got}) : "", c.out) << c.raw.path;
  }
}

// Paths are normalised before they are compared: the trailing slash of inner/ goes, and /w//.
// becomes /w, which contains the watched /w/sub.
TEST(SubscriptionState, ListenerPaths) {
  SubscriptionState s;
  s.deliver_listener(0, "/w/sub", K::Repository, "/w/sub/inner/");   // inside: relative
  s.deliver_listener(0, "/w/sub", K::Refs, "/w//.");                  // containing: the whole path
  s.deliver_listener(0, "/w/sub", K::Repository, "/elsewhere");       // unrelated: nothing
  s.deliver_listener(7, "/w/sub", K::Repository, "/w/sub/stale");     // another generation: nothing
  auto got = s.take();
  ASSERT_TRUE(std::holds_alternative<Events>(got));
  EXPECT_EQ(text(std::get<Events>(got).events), "Repository inner, Refs /w");
}

// 300 events split as 128 + 128 + 44. Splitting does not merge, so equal events are fine as input,
// and an empty list gives no frame at all.
TEST(Frames, AtMost128EventsEach) {
  std::vector<Event> events(300, ev(K::Modified, "a"));
  auto frames = frames_of(std::move(events));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].size(), 128u);
  EXPECT_EQ(frames[1].size(), 128u);
  EXPECT_EQ(frames[2].size(), 44u);
  EXPECT_TRUE(frames_of({}).empty());
}

}  // namespace
}  // namespace quarn_mcp::watch
