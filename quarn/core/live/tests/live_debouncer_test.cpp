// A real debouncer over inotify on a scratch tree, feeding a writer stand-in that answers each batch only
// after the test has looked at it (the debouncer waits meanwhile, as it does for the index writer).
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/testing/temp_tree.h"
#include "quarn/core/live/rescan_tap.h"
#include "quarn/core/live/tests/late_writer.h"

namespace quarn_search::live {
namespace {

namespace fs = std::filesystem;
namespace fsw = platform::fswatch;
using quarn_debouncer::CreateKind;
using quarn_debouncer::DataChange;
using quarn_debouncer::EventKind;
using quarn_debouncer::RemoveKind;
using quarn_debouncer::RenameMode;
using testing::count_kind;
using testing::has;
using testing::LateWriter;

// Drives one chain of real file operations through a single debouncer and checks which event kind
// each comes out as. The test waits in LateWriter::until for the expected event before it goes on,
// because later steps use the files earlier ones left and changes made close together could be
// merged. What until returns covers just the batches taken by that call, so the checks for
// unwanted kinds speak of one step, not of the whole run.
void write(const fs::path& p, const std::string& text, bool append = false) {
  std::ofstream(p, append ? std::ios::app : std::ios::trunc) << text;
}

TEST(LiveDebouncer, RealChangesArriveAsMappedKinds) {
  common::testing::TempTree tree;
  common::testing::TempTree outside;
  const fs::path base = tree.dir("base");
  const std::string b = base.string();
  LateWriter writer;
  auto retired = std::make_shared<std::atomic<bool>>(false);
  auto made = create_debouncer_with(writer.fn(), retired);
  ASSERT_TRUE(made.has_value()) << made.error().debug();
  auto debouncer = std::move(*made);
  const std::vector<fsw::WatchOp> ops = {fsw::WatchOp::watch(b, fsw::Mode::recursive)};
  ASSERT_TRUE(debouncer->watcher().update(ops).has_value());
  EXPECT_EQ(debouncer->watcher().roots(), (std::vector<fsw::WatchedRoot>{{b, fsw::Mode::recursive}}));

  write(base / "a.txt", "one");
  auto got = writer.until(has(EventKind::create_of(CreateKind::File), {b + "/a.txt"}));
  // Creating a.txt and filling it must arrive as one create, with no data change beside it in the
  // batches read so far.
  EXPECT_EQ(count_kind(got, EventKind::modify_data(DataChange::Any)), 0) << LateWriter::render(got);

  write(base / "a.txt", "two", true);
  writer.until(has(EventKind::modify_data(DataChange::Any), {b + "/a.txt"}));

  fs::rename(base / "a.txt", base / "b.txt");
  got = writer.until(has(EventKind::modify_name(RenameMode::Both), {b + "/a.txt", b + "/b.txt"}));
  EXPECT_EQ(count_kind(got, EventKind::modify_name(RenameMode::From)), 0) << LateWriter::render(got);
  EXPECT_EQ(count_kind(got, EventKind::modify_name(RenameMode::To)), 0) << LateWriter::render(got);

  // The target lies outside the watched root, so only the old name can be reported and no pair can
  // form; the move into base below is the mirror case.
  fs::rename(base / "b.txt", outside.root() / "b.txt");
  writer.until(has(EventKind::modify_name(RenameMode::From), {b + "/b.txt"}));

  write(outside.root() / "in.txt", "in");
  fs::rename(outside.root() / "in.txt", base / "in.txt");
  writer.until(has(EventKind::modify_name(RenameMode::To), {b + "/in.txt"}));

  fs::create_directories(base / "x/y/z");
  write(base / "x/y/z/f", "f");
  // The predicate is given all events gathered by this call, so the creates may come in separate
  // batches and in any order.
  got = writer.until([&](const std::vector<StampedEvent>& seen) {
    return has(EventKind::create_of(CreateKind::Folder), {b + "/x"})(seen) &&
           has(EventKind::create_of(CreateKind::Folder), {b + "/x/y/z"})(seen) &&
           has(EventKind::create_of(CreateKind::File), {b + "/x/y/z/f"})(seen);
  });

  fs::remove_all(base / "x");
  got = writer.until(has(EventKind::remove_of(RemoveKind::Folder), {b + "/x"}));
  // rfind with position 0 returns 0 only for a path that starts with the prefix; the closing slash
  // lets /x itself pass while an event for /x/y would fail.
  for (const auto& e : got) EXPECT_NE(e.event.paths.front().rfind(b + "/x/", 0), 0u) << LateWriter::render(got);

  // Retired: batches are collected but go nowhere.
  retired->store(true);
  const int before = writer.batches();
  debouncer.reset();
  EXPECT_EQ(writer.batches(), before);
}

}  // namespace
}  // namespace quarn_search::live
