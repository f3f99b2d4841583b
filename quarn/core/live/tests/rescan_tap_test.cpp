/*
 * Checks how rescan requests survive on their way from raw file watch results to the picker.
 * RescanLog keeps the distinct requests until take() empties it, map_results turns watcher results
 * into debouncer events, and forward_debounced merges the log into a debounced batch before
 * submitting it. The three are tested apart, with hand-made batches and a recording submit
 * function, so no real watcher, debouncer or picker runs here. The forwarding tests depend on
 * order: a request must be in the log before the batch that carries a rescan is forwarded.
 */
#include "quarn/core/live/rescan_tap.h"

#include <gtest/gtest.h>

#include "quarn/core/log/logger.h"

namespace quarn_search::live {
namespace {

namespace fsw = platform::fswatch;
using quarn_debouncer::CreateKind;
using quarn_debouncer::DataChange;
using quarn_debouncer::EventKind;
using quarn_debouncer::Instant;
using quarn_debouncer::MetadataKind;
using quarn_debouncer::RemoveKind;
using quarn_debouncer::RenameMode;

// A rescan request is an event of kind other with need_rescan set. Its paths say what to walk
// again, and an empty list asks for everything.
Event rescan(std::vector<std::string> paths) {
  Event e{EventKind::other(), std::move(paths), {}};
  e.attrs.need_rescan = true;
  return e;
}

// Reduces events to their path lists, so a comparison checks order and grouping but not kinds or
// attributes.
std::vector<std::vector<std::string>> paths_of(const std::vector<Event>& events) {
  std::vector<std::vector<std::string>> out;
  for (const auto& e : events) out.push_back(e.paths);
  return out;
}

TEST(RescanLog, KeepsDistinctRequestsAndCollapsesToEverything) {
  RescanLog log;
  log.record(rescan({"/b/x"}));
  log.record(rescan({"/b/x"}));  // the same request again
  log.record(rescan({"/b/y"}));
  EXPECT_EQ(paths_of(log.take()), (std::vector<std::vector<std::string>>{{"/b/x"}, {"/b/y"}}));
  // take() hands the requests over and empties the log, so a second call finds nothing.
  EXPECT_TRUE(log.take().empty());

  log.record(rescan({"/b/x"}));
  // A request without paths covers the earlier "/b/x" as well, so one event with an empty path
  // list is all that remains.
  log.record(rescan({}));
  log.record(rescan({"/b/z"}));  // ignored: everything is asked for already
  EXPECT_EQ(paths_of(log.take()), (std::vector<std::vector<std::string>>{{}}));

  // Exactly kCapacity distinct paths still fit and come back one by one. The paths have to differ,
  // because a repeated request takes up no room.
  for (std::size_t i = 0; i < RescanLog::kCapacity; ++i) log.record(rescan({"/b/" + std::to_string(i)}));
  EXPECT_EQ(log.take().size(), RescanLog::kCapacity);
  // The <= records one path more than fits. The log then gives up the separate paths and asks for
  // everything with a single event, so no request is lost, only its precision.
  for (std::size_t i = 0; i <= RescanLog::kCapacity; ++i) log.record(rescan({"/b/" + std::to_string(i)}));
  const auto collapsed = log.take();
  ASSERT_EQ(collapsed.size(), 1u);
  EXPECT_TRUE(collapsed[0].paths.empty());
  EXPECT_TRUE(collapsed[0].attrs.need_rescan);
}

TEST(MapResults, FollowsTheKindTable) {
  // The counter supplies the number that ties the two halves of a rename together. Starting at 1
  // makes the first pair carry tracker 1.
  std::atomic<std::uint64_t> trackers{1};
  std::vector<fsw::Result> in;
  in.emplace_back(fsw::Event{fsw::EventKind::created, {"/b/f"}, false, false});
  in.emplace_back(fsw::Event{fsw::EventKind::created, {"/b/d"}, false, true});
  in.emplace_back(fsw::Event{fsw::EventKind::removed, {"/b/f"}, false, false});
  in.emplace_back(fsw::Event{fsw::EventKind::removed, {"/b/d"}, false, true});
  in.emplace_back(fsw::Event{fsw::EventKind::modified, {"/b/f"}, false, false});
  in.emplace_back(fsw::Event{fsw::EventKind::attributes, {"/b/f"}, false, false});
  // One result with an old and a new path becomes two events, From "/b/a" and To "/b/c", both with
  // tracker 1. A move across the watched border knows just one side, so moved_out and moved_in
  // give a single event without a tracker.
  in.emplace_back(fsw::Event{fsw::EventKind::renamed, {"/b/a", "/b/c"}, false, false});
  in.emplace_back(fsw::Event{fsw::EventKind::moved_out, {"/b/o"}, false, false});
  in.emplace_back(fsw::Event{fsw::EventKind::moved_in, {"/b/i"}, false, false});
  in.emplace_back(fsw::Event{fsw::EventKind::folder_gone, {"/b/g"}, false, true});
  in.emplace_back(fsw::Event{fsw::EventKind::other, {}, true, false});
  in.emplace_back(fsw::Error{fsw::ErrorKind::limit_reached, 0, {}, {"/b/big"}});
  const auto out = map_results(std::move(in), trackers);

  // Builds an expected event; the tracker stays unset unless a rename pair needs one.
  auto ev = [](EventKind k, std::vector<std::string> p, std::optional<std::uint64_t> t = {}) {
    Event e{k, std::move(p), {}};
    e.attrs.tracker = t;
    return e;
  };
  Event overflow = rescan({});
  overflow.attrs.info = "queue overflow";
  Event limit = rescan({"/b/big"});
  limit.attrs.info = "watch limit reached";
  const std::vector<Event> want = {
      ev(EventKind::create_of(CreateKind::File), {"/b/f"}),
      ev(EventKind::create_of(CreateKind::Folder), {"/b/d"}),
      ev(EventKind::remove_of(RemoveKind::File), {"/b/f"}),
      ev(EventKind::remove_of(RemoveKind::Folder), {"/b/d"}),
      ev(EventKind::modify_data(DataChange::Any), {"/b/f"}),
      ev(EventKind::modify_metadata(MetadataKind::Any), {"/b/f"}),
      ev(EventKind::modify_name(RenameMode::From), {"/b/a"}, 1),
      ev(EventKind::modify_name(RenameMode::To), {"/b/c"}, 1),
      ev(EventKind::modify_name(RenameMode::From), {"/b/o"}),
      ev(EventKind::modify_name(RenameMode::To), {"/b/i"}),
      ev(EventKind::remove_of(RemoveKind::Folder), {"/b/g"}),
      overflow,
  };
  // Eleven events give twelve results, since the rename counts twice, and the one error adds two
  // more: 14 in all.
  ASSERT_EQ(out.size(), want.size() + 2);
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Index 0 of a result holds an event and index 1 an error. The assertion has to stop the test
    // here, because std::get would throw on the wrong alternative.
    ASSERT_EQ(out[i].index(), 0u) << i;
    EXPECT_EQ(quarn_debouncer::debug_text(std::get<Event>(out[i])), quarn_debouncer::debug_text(want[i])) << i;
  }
  ASSERT_EQ(out[want.size()].index(), 1u);  // the error itself, then the rescan of what it left unwatched
  EXPECT_EQ(std::get<Event>(out[want.size() + 1]), limit);
  // Just the rename pair drew a number, so the counter moved from 1 to 2.
  EXPECT_EQ(trackers.load(), 2u);
}

// Records submissions; answers at once, or refuses when there is no picker.
struct RecordingSubmit {
  std::vector<std::vector<StampedEvent>> batches;
  bool picker = true;
  // The returned function captures this, so the RecordingSubmit must outlive it. A batch is
  // recorded before the picker check, which lets a test see that a refused batch was still
  // submitted.
  SubmitChanges fn() {
    return [this](std::vector<StampedEvent> events) -> std::optional<picker::writer::ReplyReceiver<bool>> {
      batches.push_back(std::move(events));
      if (!picker) return std::nullopt;
      auto [tx, rx] = picker::writer::oneshot<bool>();
      // The reply is sent before the receiver is returned, so whoever waits for it finds an answer
      // at once.
      tx.send(true);
      // rx is a structured binding, which a return statement does not move by itself, hence the
      // explicit move.
      return std::move(rx);
    };
  }
};

// A fixed instant keeps the expected times exact, with no clock read during the tests.
const Instant kT = Instant{} + std::chrono::hours(2);

TEST(ForwardDebounced, PutsEveryLoggedRescanInPlaceOfTheDeliveredOne) {
  RescanLog log;
  std::atomic<bool> retired{false};
  RecordingSubmit rec;
  // Two rescans within one window: the debouncer kept only the latter; the log has both.
  log.record(rescan({"/b/one"}));
  log.record(rescan({"/b/two"}));
  const Event modify{EventKind::modify_data(DataChange::Any), {"/b/f"}, {}};
  std::vector<StampedEvent> batch = {{modify, kT}, {rescan({"/b/two"}), kT + std::chrono::milliseconds(3)},
                                     {modify, kT + std::chrono::milliseconds(5)}};
  // The input is modify at +0, rescan at +3 ms and modify at +5 ms. The delivered rescan is
  // dropped, the other events keep their order, and both logged rescans follow with its time. The
  // result is +0, +5, +3, +3, so the batch is not sorted by time.
  forward_debounced(log, retired, rec.fn(), WatchDebouncer::Batch(std::in_place_index<0>, batch));
  ASSERT_EQ(rec.batches.size(), 1u);
  const auto& got = rec.batches[0];
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].event, modify);
  EXPECT_EQ(got[1].time, kT + std::chrono::milliseconds(5));
  EXPECT_EQ(got[2].event, rescan({"/b/one"}));
  EXPECT_EQ(got[3].event, rescan({"/b/two"}));
  EXPECT_EQ(got[2].time, kT + std::chrono::milliseconds(3));
  EXPECT_EQ(got[3].time, kT + std::chrono::milliseconds(3));
  EXPECT_TRUE(log.take().empty());

  // Without rescan events the batch passes unchanged and the log is left alone.
  log.record(rescan({"/b/later"}));
  forward_debounced(log, retired, rec.fn(), WatchDebouncer::Batch(std::in_place_index<0>, std::vector<StampedEvent>{{modify, kT}}));
  ASSERT_EQ(rec.batches.size(), 2u);
  EXPECT_EQ(rec.batches[1], (std::vector<StampedEvent>{{modify, kT}}));
  EXPECT_EQ(log.take().size(), 1u);
}

TEST(ForwardDebounced, DropsRetiredBatchesAndOnlyLogsErrors) {
  RescanLog log;
  std::atomic<bool> retired{false};
  RecordingSubmit rec;
  const Event modify{EventKind::modify_data(DataChange::Any), {"/b/f"}, {}};
  // The capture has to exist before the call below, or the error line would be missed.
  log::CaptureForTest capture(log::Level::Error);
  forward_debounced(log, retired, rec.fn(),
                    WatchDebouncer::Batch(std::in_place_index<1>,
                                          std::vector<fsw::Error>{{fsw::ErrorKind::io, 5, {}, {"/b/x"}}}));
  EXPECT_TRUE(rec.batches.empty());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("File watcher errors: [Error { kind: Io(os error 5), paths: [\"/b/x\"] }]"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("quarn_search::watch::background_watcher"), std::string::npos);

  rec.picker = false;  // no picker: submitted, nothing to wait for
  forward_debounced(log, retired, rec.fn(), WatchDebouncer::Batch(std::in_place_index<0>, std::vector<StampedEvent>{{modify, kT}}));
  EXPECT_EQ(rec.batches.size(), 1u);

  // From here on nothing may be submitted, so the batch count has to stay at 1.
  retired = true;
  log.record(rescan({"/b/r"}));
  forward_debounced(log, retired, rec.fn(),
                    WatchDebouncer::Batch(std::in_place_index<0>, std::vector<StampedEvent>{{rescan({"/b/r"}), kT}}));
  EXPECT_EQ(rec.batches.size(), 1u);
  EXPECT_TRUE(log.take().empty());  // taken although the batch went nowhere
}

}  // namespace
}  // namespace quarn_search::live
