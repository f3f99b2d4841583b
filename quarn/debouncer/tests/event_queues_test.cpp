/*
 * Drives EventQueues with hand-written event sequences and compares what each tick returns with
 * the expected batch. Time is only an argument here: events and ticks carry millisecond offsets
 * from one fixed base instant, so no test sleeps. Most tests feed `intake` first and then call
 * `collect_due`, which removes what it returns, so later ticks on the same instance also show what
 * was left behind. `sort_events` is tested apart from the queues, once by hand and once on random
 * batches against a plain second implementation of the merge.
 */
#include "quarn/debouncer/event_queues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "common/path/path.h"

namespace quarn_debouncer {
namespace {

using std::chrono::milliseconds;

// The due test is inclusive: an event taken at 0 is still pending at 49 and due at 50. Many
// offsets below sit on this edge and must move with the value.
constexpr milliseconds kTimeout{50};
const Instant kT0 = Instant{} + std::chrono::hours(1);

Instant at(int ms) { return kT0 + milliseconds(ms); }

// Only kind and paths are required. A missing tracker stays empty, which keeps two rename halves
// from being paired.
Event ev(EventKind kind, std::vector<std::string> paths, std::optional<std::uint64_t> tracker = {},
         std::optional<std::string> info = {}, bool rescan = false) {
  // EventAttributes takes the rescan flag before the info text, the reverse of this helper's
  // parameter order.
  return Event{kind, std::move(paths), EventAttributes{tracker, rescan, std::move(info)}};
}

const EventKind kModify = EventKind::modify_data(DataChange::Any);
const EventKind kCreate = EventKind::create_of(CreateKind::File);
const EventKind kRemove = EventKind::remove_of(RemoveKind::File);
const EventKind kFrom = EventKind::modify_name(RenameMode::From);
const EventKind kTo = EventKind::modify_name(RenameMode::To);
const EventKind kBoth = EventKind::modify_name(RenameMode::Both);

struct Input {
  int ms;
  Event event;
};
// `ms` is the instant the delivered event carries, not the tick that delivers it. A rename joined
// from halves at 0 and 5 is expected at 0, the instant of its source half.
struct Expected {
  int ms;
  Event event;
};

// `expected` is in delivery order, since the comparison is on ordered text. An empty list means
// that the tick must return nothing.
struct Row {
  const char* name;
  std::vector<Input> inputs;
  int collect_at;
  std::vector<Expected> expected;
};

// One line per event, so a single string comparison covers the number of events, their order,
// their instants and whatever `debug_text` prints, and a failing test shows both batches in
// readable form.
std::string render(const std::vector<StampedEvent>& events) {
  std::string out;
  for (const auto& e : events)
    out += std::to_string((e.time - kT0) / milliseconds(1)) + "ms " + debug_text(e.event) + "\n";
  return out;
}

TEST(EventQueues, FoldsRawEventsIntoDueBatches) {
  // Some rows turn on one detail. `/r/dx/e` outlives the removal of `/r/d` because a shared text
  // prefix does not make it a child. In a->b->c the result has the first source's instant 0 but
  // the second rename's tracker 2. In the override row the removal and the rename both carry 1,
  // and stay in that order because the rename is grouped by its last path, `/r/b`, like the
  // removal. In the waiting row the event at 0 is 60 ms old at the tick, but its successor at 40
  // is only 20 ms old.
  const std::vector<Row> rows = {
      {"three modifications yield the last",
       {{0, ev(kModify, {"/r/a"})}, {10, ev(kModify, {"/r/a"})}, {20, ev(kModify, {"/r/a"})}},
       100,
       {{20, ev(kModify, {"/r/a"})}}},
      {"create then modify yields the create",
       {{0, ev(kCreate, {"/r/a"})}, {10, ev(kModify, {"/r/a"})}, {15, ev(kModify, {"/r/a"})}},
       100,
       {{0, ev(kCreate, {"/r/a"})}}},
      {"create then remove yields the remove",
       {{0, ev(kCreate, {"/r/a"})}, {10, ev(kRemove, {"/r/a"})}},
       100,
       {{10, ev(kRemove, {"/r/a"})}}},
      {"a folder remove drops the queues below it and keeps its own",
       {{0, ev(kModify, {"/r/d/a"})},
        {0, ev(kModify, {"/r/d/b/c"})},
        {0, ev(kModify, {"/r/dx/e"})},
        {1, ev(EventKind::modify_metadata(MetadataKind::Any), {"/r/d"})},
        {10, ev(EventKind::remove_of(RemoveKind::Folder), {"/r/d"})}},
       100,
       {{0, ev(kModify, {"/r/dx/e"})}, {10, ev(EventKind::remove_of(RemoveKind::Folder), {"/r/d"})}}},
      {"rename halves with equal trackers become one rename at the source instant",
       {{0, ev(kFrom, {"/r/a"}, 7)}, {5, ev(kTo, {"/r/b"}, 7)}},
       100,
       {{0, ev(kBoth, {"/r/a", "/r/b"}, 7)}}},
      {"rename halves with unequal or missing trackers stay apart",
       {{0, ev(kFrom, {"/r/a"}, 7)}, {5, ev(kTo, {"/r/b"}, 8)}, {6, ev(kFrom, {"/r/c"})}, {7, ev(kTo, {"/r/d"})}},
       100,
       {{0, ev(kFrom, {"/r/a"}, 7)},
        {5, ev(kTo, {"/r/b"}, 8)},
        {6, ev(kFrom, {"/r/c"})},
        {7, ev(kTo, {"/r/d"})}}},
      {"a->b->c is one rename from a to c",
       {{0, ev(kFrom, {"/r/a"}, 1)}, {2, ev(kTo, {"/r/b"}, 1)}, {4, ev(kFrom, {"/r/b"}, 2)}, {6, ev(kTo, {"/r/c"}, 2)}},
       100,
       {{0, ev(kBoth, {"/r/a", "/r/c"}, 2)}}},
      {"a rename onto pending events removes the target first, as an override",
       {{0, ev(kModify, {"/r/b"})}, {1, ev(kFrom, {"/r/a"}, 3)}, {2, ev(kTo, {"/r/b"}, 3)}},
       100,
       {{1, ev(EventKind::remove_of(RemoveKind::Any), {"/r/b"}, {}, "override")},
        {1, ev(kBoth, {"/r/a", "/r/b"}, 3)}}},
      {"a rename onto a removed path removes it without the override note",
       {{0, ev(kRemove, {"/r/b"})}, {1, ev(kFrom, {"/r/a"}, 3)}, {2, ev(kTo, {"/r/b"}, 3)}},
       100,
       {{1, ev(EventKind::remove_of(RemoveKind::Any), {"/r/b"})}, {1, ev(kBoth, {"/r/a", "/r/b"}, 3)}}},
      {"removing a rename's target keeps its origin's disappearance",
       {{0, ev(kFrom, {"/r/a"}, 4)}, {1, ev(kTo, {"/r/b"}, 4)}, {2, ev(kRemove, {"/r/b"})}},
       100,
       {{2, ev(EventKind::remove_of(RemoveKind::Any), {"/r/a"})}, {2, ev(kRemove, {"/r/b"})}}},
      {"removing the folder a file was renamed into removes the file's origin too",
       {{0, ev(kFrom, {"/r/x/f"}, 5)}, {1, ev(kTo, {"/r/d/g"}, 5)}, {2, ev(kRemove, {"/r/d"})}},
       100,
       {{2, ev(kRemove, {"/r/d"})}, {2, ev(EventKind::remove_of(RemoveKind::Any), {"/r/x/f"})}}},
      {"a second need-rescan replaces the first",
       {{0, ev(EventKind::other(), {"/r/x"}, {}, {}, true)}, {10, ev(EventKind::other(), {"/r/y"}, {}, {}, true)}},
       100,
       {{10, ev(EventKind::other(), {"/r/y"}, {}, {}, true)}}},
      {"events without paths are dropped, need-rescan ones are not",
       {{0, ev(kModify, {})}, {1, ev(EventKind::other(), {}, {}, "queue overflow", true)}},
       100,
       {{1, ev(EventKind::other(), {}, {}, "queue overflow", true)}}},
      {"a due modification with a pending successor waits for it",
       {{0, ev(kModify, {"/r/a"})}, {40, ev(kModify, {"/r/a"})}},
       60,
       {}},
      {"nothing due yet: a quiet collection",
       {{0, ev(kCreate, {"/r/a"})}},
       49,
       {}},
      {"paths merge by instant, ties by path",
       {{5, ev(kModify, {"/r/b"})}, {5, ev(kModify, {"/r/a"})}, {1, ev(kModify, {"/r/c"})}},
       100,
       {{1, ev(kModify, {"/r/c"})}, {5, ev(kModify, {"/r/a"})}, {5, ev(kModify, {"/r/b"})}}},
      {"Other and rename-both raw events are dropped",
       {{0, ev(EventKind::other(), {"/r/a"})}, {0, ev(kBoth, {"/r/a", "/r/b"})}},
       100,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new instance for each row, so nothing pending or held from one row can reach the next.
    EventQueues q(kTimeout);
    for (const auto& in : row.inputs) q.intake(in.event, at(in.ms));
    std::vector<StampedEvent> want;
    for (const auto& e : row.expected) want.push_back(StampedEvent{e.event, at(e.ms)});
    const auto got = q.collect_due(at(row.collect_at));
    EXPECT_EQ(render(got), render(want));
  }
}

// At 60 the event from 0 is old enough but its successor from 40 is not, so both stay. At 90 the
// successor is exactly 50 ms old, and it alone is delivered because a kind yields just its latest
// due event. The tick at 200 shows that the older one was consumed too.
TEST(EventQueues, HeldEventsAreDeliveredOnceAtALaterTick) {
  EventQueues q(kTimeout);
  q.intake(ev(kModify, {"/r/a"}), at(0));
  q.intake(ev(kModify, {"/r/a"}), at(40));
  EXPECT_TRUE(q.collect_due(at(60)).empty());
  const auto got = q.collect_due(at(90));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].time, at(40));
  EXPECT_TRUE(q.collect_due(at(200)).empty());
  EXPECT_TRUE(q.empty());
}

// A tick earlier than the event must neither deliver it nor lose it. The event at 100 survives the
// tick at 0 and falls due at 150, when its age is exactly the timeout.
TEST(EventQueues, AnInstantAfterNowCountsAsAgeZero) {
  EventQueues q(kTimeout);
  q.intake(ev(kModify, {"/r/a"}), at(100));
  EXPECT_TRUE(q.collect_due(at(0)).empty());
  EXPECT_EQ(q.collect_due(at(150)).size(), 1u);
}

// Ticks pick queues by the instant their front falls due. These sequences change a queue's front after it
// was listed (later, earlier, or by moving a queue under another path) or take instants out of order; each
// tick must hand over exactly what has aged, whatever was pending when it was listed.
TEST(EventQueues, TicksFollowFrontsThatFallDueOutOfInsertionOrder) {
  struct Step {
    int ms;                      // the instant of the intake, or of the tick
    std::optional<Event> event;  // none: a tick
    // Left out for an intake, where it is not read. Left out for a tick, it demands an empty
    // batch.
    std::vector<Expected> expected = {};
  };
  // The steps run in list order on one instance, so their instants may go backwards, as in the
  // first case, where 100 is taken before 0.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the removal case `/r/a` is first listed at 0, but its front becomes the removal at 30: the
  // tick at 55 must give nothing, and delivery waits for 80. In the rename case `/r/x` is listed
  // at 30 and its front then becomes 5. If the listing were not renewed, the tick at 56 would miss
  // it and it would surface only at 80. The tick at 200 checks that the outdated listing delivers
  // nothing again.
  const std::vector<Case> cases = {
      {"instants taken out of order",
       {{100, ev(kModify, {"/r/a"})},
        {0, ev(kModify, {"/r/b"})},
        {20, ev(kModify, {"/r/c"})},
        {60, {}, {{0, ev(kModify, {"/r/b"})}}},
        {75, {}, {{20, ev(kModify, {"/r/c"})}}},
        {149, {}},
        {150, {}, {{100, ev(kModify, {"/r/a"})}}}}},
      {"a removal moves its queue's front later",
       {{0, ev(kModify, {"/r/a"})},
        {10, ev(kModify, {"/r/b"})},
        {30, ev(kRemove, {"/r/a"})},
        {55, {}},
        {65, {}, {{10, ev(kModify, {"/r/b"})}}},
        {79, {}},
        {80, {}, {{30, ev(kRemove, {"/r/a"})}}}}},
      {"a rename brings an earlier instant into a listed queue",
       {{30, ev(kModify, {"/r/x"})},
        {5, ev(kFrom, {"/r/y"}, 1)},
        {35, ev(kTo, {"/r/x"}, 1)},
        {56, {}, {{5, ev(EventKind::remove_of(RemoveKind::Any), {"/r/x"}, {}, "override")}, {5, ev(kBoth, {"/r/y", "/r/x"}, 1)}}},
        {200, {}}}},
      {"a due event held back by a later one of its kind comes at the later one's tick",
       {{0, ev(kModify, {"/r/a"})},
        {10, ev(kCreate, {"/r/b"})},
        {40, ev(kModify, {"/r/a"})},
        {60, {}, {{10, ev(kCreate, {"/r/b"})}}},
        {89, {}},
        {90, {}, {{40, ev(kModify, {"/r/a"})}}}}},
      {"a path emptied by a tick and pending again",
       {{0, ev(kModify, {"/r/a"})},
        {50, {}, {{0, ev(kModify, {"/r/a"})}}},
        {60, ev(kCreate, {"/r/a"})},
        {100, {}},
        {110, {}, {{60, ev(kCreate, {"/r/a"})}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventQueues q(kTimeout);
    for (const auto& step : c.steps) {
      if (step.event) {
        q.intake(*step.event, at(step.ms));
        continue;
      }
      // Adds the tick to the case name in a failure message, as one case has several ticks.
      SCOPED_TRACE("tick at " + std::to_string(step.ms));
      std::vector<StampedEvent> want;
      for (const auto& e : step.expected) want.push_back(StampedEvent{e.event, at(e.ms)});
      EXPECT_EQ(render(q.collect_due(at(step.ms))), render(want));
    }
    // Each case has to end with a tick that drains it, otherwise this check fails even when all
    // batches matched.
    EXPECT_TRUE(q.empty());
  }
}

// The raw kind does not say which half an event is, so the path's existence decides: a missing
// path becomes the source, an existing one the target. Equal trackers then join them as usual.
TEST(EventQueues, RenameOfUnknownModeAsksTheDisk) {
  // The source of a rename is gone from the disk, its target exists.
  const std::string gone = "/nonexistent-quarn-debouncer-test/a";
  // No file system is passed, so the null default applies and the real one is asked.
  EventQueues q(kTimeout);
  q.intake(ev(EventKind::modify_name(RenameMode::Any), {gone}, 4), at(0));
  q.intake(ev(EventKind::modify_name(RenameMode::Any), {"/"}, 4), at(1));
  const auto got = q.collect_due(at(100));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, ev(kBoth, {gone, "/"}, 4));
}

// Sorting by instant alone would put the rename (0) and the create (1) first. Here both have to
// wait behind the leading event of their own path.
TEST(SortEvents, KeepsTheOrderWithinOnePath) {
  std::vector<StampedEvent> in = {{ev(kModify, {"/r/b"}), at(3)},
                                  {ev(kRemove, {"/r/a"}), at(2)},
                                  {ev(kCreate, {"/r/b"}), at(1)},
                                  {ev(kBoth, {"/r/x", "/r/a"}), at(0)}};
  const auto out = sort_events(in);
  // An assertion that stops the test, because the checks below index up to 3.
  ASSERT_EQ(out.size(), 4u);
  // Group /r/a (the rename is keyed by its last path) leads with its first event at 2 and takes every
  // event up to that instant; group /r/b follows at 3. Within a group the order is kept although the
  // later events are older.
  EXPECT_EQ(out[0].event.kind, kRemove);
  EXPECT_EQ(out[1].event.kind, kBoth);
  EXPECT_EQ(out[2].event.kind, kModify);
  EXPECT_EQ(out[3].event.kind, kCreate);
}

// The batch order as written out step by step: groups by key path sorted by path, merged by the instants
// of their leading events, a tie going to the smaller path.
std::vector<StampedEvent> reference_sort(std::vector<StampedEvent> events) {
  // Events without paths share one group under the empty name. A rename belongs to its target's
  // group.
  const auto key = [](const StampedEvent& e) { return e.event.paths.empty() ? std::string() : e.event.paths.back(); };
  std::vector<std::string> names;
  std::map<std::string, std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Must come before the next line, whose `operator[]` creates the entry and would make each
    // name look already seen.
    if (!members.contains(key(events[i]))) names.push_back(key(events[i]));
    // Indexes are stored in input order, which is what keeps the events of one path in their given
    // order.
    members[key(events[i])].push_back(i);
  }
  // If two different spellings compare equal, the stable sort leaves them in order of first
  // appearance.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return common::path::compare(a, b) < 0; });
  using Entry = std::pair<Instant, std::size_t>;
  // `std::greater` turns the heap into a min-heap. On equal instants the pair falls back to the
  // group's index, and since the names are already sorted the smaller path wins.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  std::vector<std::size_t> next(names.size(), 0);
  // Every name was added together with a member, so `front()` is valid. An empty batch has no
  // groups and yields an empty result.
  for (std::size_t p = 0; p < names.size(); ++p) heap.emplace(events[members[names[p]].front()].time, p);
  std::vector<StampedEvent> out;
  // Each round takes from the leading group every consecutive event up to its leading instant. A
  // group with instants 3, 1, 5 gives 3 and 1 together and then re-enters at 5. The leading event
  // itself always qualifies, so each round makes progress and the loop ends.
  while (!heap.empty()) {
    auto [t, p] = heap.top();
    heap.pop();
    const auto& m = members[names[p]];
    while (next[p] < m.size() && events[m[next[p]]].time <= t) out.push_back(events[m[next[p]++]]);
    // The next instant is later than `t`, so other groups may now go ahead of this one.
    if (next[p] < m.size()) heap.emplace(events[m[next[p]]].time, p);
  }
  return out;
}

// Batches with many ties on instants, paths that order differently by components than by bytes ("/r/a/b"
// before "/r/a-b"), relative and absolute paths, renames keyed by their last path and paths holding events
// out of instant order: the order is the one written out step by step.
TEST(SortEvents, OrdersAsTheStepByStepMerge) {
  // The characters after `/r/a` are chosen around the separator: `-` and `.` are smaller bytes
  // than `/`, and `0` is the next larger one. An order by raw bytes would therefore put `/r/a-b`
  // ahead of `/r/a/b`.
  const std::vector<std::string> paths = {"/r/a", "/r/a/b", "/r/a-b", "/r/a.b", "/r/ab", "/r", "r/a", "a", "/",
                                          "/r/a/b/c", "/r/b", "/r/a0"};
  // A fixed seed, with plain remainders instead of library distributions, so that a failing round
  // number can be run again with the same numbers.
  std::mt19937 rng(42);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<StampedEvent> in;
    // One to twelve events; the empty batch is not tried.
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const std::string& p = paths[rng() % paths.size()];
      // Only four instants exist, so a batch of five or more events is bound to contain a tie.
      const Instant t = at(static_cast<int>(rng() % 4));
      if (rng() % 5 == 0) {
        // `p` is the last path and so decides the group. The first path is random, may equal `p`,
        // and must not affect the order.
        in.push_back({ev(kBoth, {paths[rng() % paths.size()], p}), t});
      } else {
        in.push_back({ev(rng() % 2 ? kModify : kCreate, {p}), t});
      }
    }
    EXPECT_EQ(render(sort_events(in)), render(reference_sort(in)));
  }
}

// A folder's removal drops the queues below it however their paths are spelled, keeps its neighbours
// ("/r/d-x", "/r/dx") and what is above it, and finds queues made again after a tick took them.
TEST(EventQueues, RemovalFindsEveryQueueBelowItsFolder) {
  EventQueues q(kTimeout);
  // A plain text prefix test would fail both ways: `/r//d/b` does not begin with `/r/d` but lies
  // below it, while `/r/d-x/e` begins with it and does not.
  const std::vector<std::string> below = {"/r/d/a", "/r//d/b", "/r/./d/c/e", "/r/d/f/"};
  const std::vector<std::string> kept = {"/r/d-x/e", "/r/dx", "/r/e", "/r"};
  for (const auto& p : below) q.intake(ev(kModify, {p}), at(0));
  for (const auto& p : kept) q.intake(ev(kModify, {p}), at(0));
  // All eight queues are taken here. Their entries in the ordered index may outlast them, so the
  // second round also checks that such leftovers do not disturb a removal.
  ASSERT_EQ(q.collect_due(at(100)).size(), below.size() + kept.size());  // every queue taken and gone
  for (const auto& p : below) q.intake(ev(kModify, {p}), at(200));
  for (const auto& p : kept) q.intake(ev(kModify, {p}), at(200));
  // At the tick at 300 the removal is 90 ms old and the modifications 100 ms, so a queue missing
  // from the result was dropped, not merely pending.
  q.intake(ev(EventKind::remove_of(RemoveKind::Folder), {"/r/d"}), at(210));
  std::vector<std::string> got;
  for (const auto& e : q.collect_due(at(300))) got.push_back(e.event.paths.front());
  // Both lists are sorted because this test is about which paths remain, not about their order.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = kept;
  want.push_back("/r/d");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The queues below the folder must be gone, not just left out of the batch.
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace quarn_debouncer
