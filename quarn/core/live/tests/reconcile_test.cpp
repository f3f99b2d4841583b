// The change intake on synthetic batches over a scanned index: classification, walk planning, in-place
// apply, the append cap, renames and frecency. Batches are handed to the intake directly (no watcher).
#include "quarn/core/live/reconcile.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include "platform/fs/fault_injection.h"
#include "quarn/core/dbs/frecency.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/live/tests/live_index.h"

namespace quarn_search::live {
namespace {

namespace fs = std::filesystem;
using quarn_debouncer::AccessKind;
using quarn_debouncer::AccessMode;
using quarn_debouncer::CreateKind;
using quarn_debouncer::EventKind;
using quarn_debouncer::RemoveKind;
using quarn_debouncer::RenameMode;
using testing::LiveIndex;

// Feeds hand-made events to the intake and checks the index right after, with no polling, since
// classification and apply run within the call. An event only names paths; what a pass stores
// comes from the file system, so tests change the disk first and then hand over the event.
// ReconcileTest::apply takes a batch through classify_events, a PendingChangeSet and
// apply_changes, and matches_disk compares the outcome with a walk. start must come before either,
// and its scan already sees the files present at that moment.
quarn_debouncer::StampedEvent ev(EventKind kind, std::vector<std::string> paths) {
  return {{kind, std::move(paths), {}}, std::chrono::steady_clock::now()};
}

// Flattens a change to one line so that expected lists can be written as strings; a trailing S
// marks a structural path change. The last branch takes whatever alternative the earlier ones
// left, so a newly added one needs its own branch.
std::string text(const Change& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using C = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<C, change::Git>) return "Git " + v.event.paths.at(0);
        else if constexpr (std::is_same_v<C, change::Path>) return "Path " + v.path + (v.structural ? " S" : "");
        else if constexpr (std::is_same_v<C, change::FullRescan>) return "FullRescan";
        else if constexpr (std::is_same_v<C, change::WalkSubtree>) return "Walk " + v.path;
        else if constexpr (std::is_same_v<C, change::IgnoreFile>) return "Ignore " + v.path;
        else if constexpr (std::is_same_v<C, change::Rename>) return "Rename " + v.from + " " + v.to;
        else return "GitRescan " + v.path;
      },
      c);
}

// Both texts must stand in the same line. Leaving out b accepts any line that holds a.
bool logged(const log::CaptureForTest& logs, std::string_view a, std::string_view b = {}) {
  for (const auto& l : logs.lines())
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
  return false;
}

class ReconcileTest : public ::testing::Test {
 protected:
  ReconcileTest() {
    testing::isolate_git(t_);
    t_.file("base/src/main.c", "int main;");
    t_.file("base/src/objects/o.txt", "tree file");
    // The .git folder is written by hand: it gives the intake paths to classify without a real
    // repository. src/objects shares a name with the object store so that a test can tell the two
    // apart.
    t_.file("base/.git/HEAD", "ref: refs/heads/main\n");
    t_.file("base/.git/objects/ab/cd", "x");
    t_.file("base/docs/a.txt", "alpha");
    base_ = (t_.root() / "base").string();
  }
  void start(PickerMode mode = PickerMode::Editor, FrecencyHandle frecency = {}) {
    // emplace destroys an earlier index and scans again, so a test can call this once per table
    // row and start from what the disk then holds.
    index_.emplace(base_, false, std::nullopt, mode, frecency);
  }
  std::string p(const std::string& rel) const { return base_ + "/" + rel; }
  // The result is nullopt when the pass asks for no rescan, which is also what a cancelled pass
  // gives; callers therefore check the index as well. The frecency handle and mode are those of
  // this pass and need not match the ones given to start.
  std::optional<RescanReason> apply(std::vector<quarn_debouncer::StampedEvent> events, FrecencyHandle frecency = {},
                                    PickerMode mode = PickerMode::Editor) {
    auto set = std::make_unique<PendingChangeSet>(base_);
    set->collect(intake::classify_events(index_->shared->inner(), std::move(events), {}));
    return reconcile::apply_changes(index_->shared->inner(), frecency, mode, std::move(set), true, {}, files_);
  }
  bool matches_disk() {
    testing::LiveCounts c;
    const auto got = testing::indexed(*index_->shared, &c);
    const auto want = testing::on_disk(base_);
    EXPECT_EQ(got, want) << "index:\n" << testing::render(got) << "disk:\n" << testing::render(want);
    EXPECT_EQ(c.files, c.live_files);
    EXPECT_EQ(c.dirs, c.live_dirs);
    // Only the entries decide the result; a mismatch in the live counts is reported by the checks
    // above but does not turn it false.
    return got == want;
  }

  // Members are destroyed in reverse order, so the index goes before the scratch tree it was built
  // on.
  common::testing::TempTree t_;
  std::string base_;
  std::optional<LiveIndex> index_;
  platform::fs::FileSystem* files_ = nullptr;  // the passes' file system (null: the real one)
};

TEST_F(ReconcileTest, IntakeClassifiesEachKindOfEvent) {
  start();
  struct Row {
    const char* name;
    std::vector<quarn_debouncer::StampedEvent> events;
    std::vector<std::string> want;
  };
  auto lost = [](std::vector<std::string> paths) {
    auto e = ev(EventKind::other(), std::move(paths));
    e.event.attrs.need_rescan = true;
    return e;
  };
  // The order of the wanted changes counts, since whole vectors are compared. One event can give
  // several: a rename with both ends yields the pair and a structural change for each end. A path
  // outside base comes out as Git, and removal of base counts only when reported as a folder.
  const std::vector<Row> rows = {
      {"reads and read closes", {ev(EventKind::access_of(AccessKind::Read), {p("src/main.c")}),
                                 ev(EventKind::access_of(AccessKind::Close, AccessMode::Read), {p("src/main.c")})}, {}},
      {"write close", {ev(EventKind::access_of(AccessKind::Close, AccessMode::Write), {p("src/main.c")})},
       {"Path " + p("src/main.c")}},
      {"lost events everywhere", {lost({})}, {"FullRescan"}},
      {"lost events below", {lost({p("src")})}, {"Walk " + p("src")}},
      {"base folder removed", {ev(EventKind::remove_of(RemoveKind::Folder), {base_})}, {"FullRescan"}},
      {"base as a file", {ev(EventKind::remove_of(RemoveKind::File), {base_})}, {}},
      {"object store", {ev(EventKind::create_of(CreateKind::File), {p(".git/objects/ab/cd")})}, {}},
      {"git state", {ev(EventKind::modify_any(), {p(".git/HEAD")})}, {"Git " + p(".git/HEAD")}},
      {"a tree folder named objects", {ev(EventKind::create_of(CreateKind::File), {p("src/objects/o.txt")})},
       {"Path " + p("src/objects/o.txt")}},
      {"ignore file", {ev(EventKind::modify_data(quarn_debouncer::DataChange::Any), {p(".gitignore")})},
       {"Ignore " + p(".gitignore")}},
      {"rename with both ends", {ev(EventKind::modify_name(RenameMode::Both), {p("docs/a.txt"), p("docs/b.txt")})},
       {"Rename " + p("docs/a.txt") + " " + p("docs/b.txt"), "Path " + p("docs/a.txt") + " S",
        "Path " + p("docs/b.txt") + " S"}},
      {"outside the tree", {ev(EventKind::create_of(CreateKind::File), {t_.root().string() + "/else/x"})},
       {"Git " + t_.root().string() + "/else/x"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log::CaptureForTest logs(log::Level::Warn);
    std::vector<std::string> got;
    for (const auto& c : intake::classify_events(index_->shared->inner(), row.events, {})) got.push_back(text(c));
    EXPECT_EQ(got, row.want);
    if (std::string(row.name) == "lost events everywhere") {
      EXPECT_TRUE(logged(logs, "Recrawling after lost events", "queue overflow"));
    }
  }
}

TEST_F(ReconcileTest, ANewTreeIsWalkedFromItsOutermostUnknownFolder) {
  start();
  // Neither a, a/b nor a/b/c is indexed yet and the event names just the file; one walk, begun at
  // a, has to bring in all of them.
  t_.file("base/a/b/c/f.txt", "deep");
  log::CaptureForTest logs(log::Level::Info);
  EXPECT_EQ(apply({ev(EventKind::create_of(CreateKind::File), {p("a/b/c/f.txt")})}), std::nullopt);
  EXPECT_TRUE(logged(logs, "Reconciling changed paths", "walks=1"));
  EXPECT_TRUE(matches_disk());
  auto guard = index_->shared->read();
  EXPECT_TRUE((*guard)->has_dir(p("a/b/c")));

  // Removal of the whole tree.
  guard->unlock();
  fs::remove_all(p("a"));
  EXPECT_EQ(apply({ev(EventKind::remove_of(RemoveKind::Folder), {p("a")})}), std::nullopt);
  EXPECT_TRUE(matches_disk());
  auto again = index_->shared->read();
  EXPECT_FALSE((*again)->has_dir(p("a/b")));
}

TEST_F(ReconcileTest, IgnoreRuleEditsWalkTheirFolderOnlyWhenTheFileChanged) {
  t_.file("base/.gitignore", "*.log\n");
  t_.file("base/x.log", "log");
  // An old modification time keeps the rule file from looking freshly written at the scan, so that
  // the first pass can find it unchanged.
  const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimes(p(".gitignore").c_str(), old);
  start();
  const auto event = ev(EventKind::modify_data(quarn_debouncer::DataChange::Any), {p(".gitignore")});
  {
    log::CaptureForTest logs(log::Level::Info);
    apply({event});
    EXPECT_FALSE(logged(logs, "Ignore rules changed; walking their subtree"));
    EXPECT_EQ(testing::indexed(*index_->shared).count("x.log"), 0u);
  }
  t_.file("base/.gitignore", "# nothing ignored\n");
  log::CaptureForTest logs(log::Level::Info);
  // The event is the same as before and only the file differs. x.log has no event of its own, so
  // it can enter the index only through the walk.
  apply({event});
  EXPECT_TRUE(logged(logs, "Ignore rules changed; walking their subtree"));
  EXPECT_TRUE(matches_disk());
  EXPECT_EQ(testing::indexed(*index_->shared).count("x.log"), 1u);
}

TEST_F(ReconcileTest, AFreshlyWrittenFileIsStoredRacyAndReexamined) {
  start();
  t_.file("base/docs/new.txt", "one");
  apply({ev(EventKind::create_of(CreateKind::File), {p("docs/new.txt")})});
  {
    auto guard = index_->shared->read();
    const IndexSnapshot& s = (*guard)->sync();
    auto pos = s.find_file_by_path(p("docs/new.txt"), base_);
    ASSERT_TRUE(pos);
    // The entry holds the marker kRacyNanos in place of the real sub-second part, so a later pass
    // cannot take the file as unchanged by comparing times.
    EXPECT_EQ(s.files->get(*pos).modified_nanos, kRacyNanos);
  }
  // A rewrite of equal size within the same second is still seen.
  t_.file("base/docs/new.txt", "two");
  apply({ev(EventKind::modify_data(quarn_debouncer::DataChange::Any), {p("docs/new.txt")})});
  EXPECT_TRUE(matches_disk());
}

TEST_F(ReconcileTest, NewFilesPastTheAppendCapAskForARescanThatFindsThem) {
  start();
  std::vector<quarn_debouncer::StampedEvent> events;
  // All 1025 creates go into one batch, spread over bulk0 to bulk9, so the limit is met by the
  // pass as a whole, not within one folder.
  for (int i = 0; i < 1025; ++i) {
    const std::string rel = "bulk" + std::to_string(i % 10) + "/f" + std::to_string(i);
    t_.file("base/" + rel, "x");
    events.push_back(ev(EventKind::create_of(CreateKind::File), {p(rel)}));
  }
  log::CaptureForTest logs(log::Level::Info);
  EXPECT_EQ(apply(std::move(events)), RescanReason::OverflowCapacity);
  EXPECT_TRUE(logged(logs, "Watcher faced limit of index overflow. Triggering rescan", "overflow_capacity"));
  // Asking for a rescan leaves even the first file of the batch, bulk0/f0, out of the index until
  // that scan has run.
  EXPECT_EQ(testing::indexed(*index_->shared).count("bulk0/f0"), 0u);
  ASSERT_TRUE(index_->shared->trigger_full_rescan_async());
  // The count includes the scan made by start, so 2 stands for the rescan just triggered.
  index_->jobs->wait_post_scans(2);
  testing::flush_writer(*index_->shared);
  EXPECT_TRUE(matches_disk());
}

TEST_F(ReconcileTest, NothingIsAppliedOnceThePickerIsCancelled) {
  start();
  t_.file("base/docs/late.txt", "late");
  {
    auto guard = index_->shared->read();
    (*guard)->signals().cancelled->store(true);
  }
  EXPECT_EQ(apply({ev(EventKind::create_of(CreateKind::File), {p("docs/late.txt")})}), std::nullopt);
  EXPECT_EQ(testing::indexed(*index_->shared).count("docs/late.txt"), 0u);
}

// A file that vanishes during a pass (its stat fails when the pass plans or when it prepares the entry)
// leaves the index without it: never an entry kept with its old identity. The next pass that sees the file
// again brings it back.
TEST_F(ReconcileTest, AFileThatVanishesMidPassIsDropped) {
  t_.file("base/docs/new.txt", "fresh");
  struct Row {
    const char* what;
    std::string path;
    quarn_debouncer::EventKind kind;
    std::size_t stats_before_vanishing;  // 0: gone at the plan's lstat; 1: gone at the preparation's stat
  };
  const Row rows[] = {
      {"indexed file, gone at the plan", p("docs/a.txt"), EventKind::modify_any(), 0},
      {"indexed file, gone at preparation", p("docs/a.txt"), EventKind::modify_any(), 1},
      {"new file, gone at preparation", p("docs/new.txt"), EventKind::create_of(CreateKind::File), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    start();
    platform::fs::FaultInjectingFileSystem files;
    files.fail_stat(row.path, ENOENT, row.stats_before_vanishing);
    files_ = &files;
    EXPECT_EQ(apply({ev(row.kind, {row.path})}), std::nullopt);
    // The pass stops at the failed stat and does not try again: with 0 earlier stats there is 1
    // call, with 1 there are 2.
    EXPECT_EQ(files.calls(row.path), row.stats_before_vanishing + 1);
    const std::string rel = row.path.substr(base_.size() + 1);
    EXPECT_EQ(testing::indexed(*index_->shared).count(rel), 0u);
    // The fault system dies with this round, so the pointer is cleared first. The file itself
    // never left the disk, and the plain pass finds it again.
    files_ = nullptr;
    EXPECT_EQ(apply({ev(EventKind::modify_any(), {row.path})}), std::nullopt);
    EXPECT_TRUE(matches_disk());
  }
}

// Lost events below a folder ask for a walk of it and a check of the folder itself. A folder whose stat
// fails (gone since) is not walked, and what the index held below it leaves the index; no failed walk is
// logged. The next pass that sees the folder again brings it all back.
TEST_F(ReconcileTest, AFolderThatVanishedIsNotWalkedAndLeavesTheIndex) {
  start();
  t_.file("base/src/late.c", "int late;");
  auto lost = ev(EventKind::other(), {p("src")});
  lost.event.attrs.need_rescan = true;
  platform::fs::FaultInjectingFileSystem files;
  files.fail_stat(p("src"), ENOENT);
  files_ = &files;
  {
    log::CaptureForTest logs(log::Level::Info);
    EXPECT_EQ(apply({lost}), std::nullopt);
    EXPECT_TRUE(logged(logs, "Reconciling changed paths", "walks=0"));
    EXPECT_FALSE(logged(logs, "Failed to walk directory"));
  }
  const auto left = testing::indexed(*index_->shared);
  EXPECT_EQ(left.count("src/main.c"), 0u);
  EXPECT_EQ(left.count("src/late.c"), 0u);
  EXPECT_EQ(left.count("docs/a.txt"), 1u);
  files_ = nullptr;
  EXPECT_EQ(apply({lost}), std::nullopt);
  EXPECT_TRUE(matches_disk());
}

// A subtree walk is given the pass's file system. A folder below the walk root that cannot be listed
// (EACCES) counts as empty: what the index held below it leaves the index, the rest stays. When the base
// itself cannot be listed the walk fails and nothing it covers changes. Either way the next healthy pass
// matches the disk.
TEST_F(ReconcileTest, AWalkThatCannotListAFolder) {
  struct Row {
    const char* what;
    std::string unlistable;
    bool src_kept;
    bool walk_failed;
  };
  const Row rows[] = {
      {"a folder below the walk root", p("src"), false, false},
      {"the base itself", base_, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    start();
    t_.file("base/src/late.c", "int late;");
    auto lost = ev(EventKind::other(), {p("src")});
    lost.event.attrs.need_rescan = true;
    platform::fs::FaultInjectingFileSystem files;
    files.fail_open_directory(row.unlistable, EACCES);
    files_ = &files;
    {
      log::CaptureForTest logs(log::Level::Info);
      EXPECT_EQ(apply({lost}), std::nullopt);
      EXPECT_EQ(logged(logs, "Failed to walk directory"), row.walk_failed);
    }
    // Makes sure the injected failure was met. The base row needs this too: the event names src,
    // yet the walk also opens base.
    EXPECT_GE(files.calls(row.unlistable), 1u);
    const auto left = testing::indexed(*index_->shared);
    EXPECT_EQ(left.count("src/main.c"), row.src_kept ? 1u : 0u);
    EXPECT_EQ(left.count("src/objects/o.txt"), row.src_kept ? 1u : 0u);
    // late.c was written after the scan, so neither outcome may list it: the walk saw src as empty
    // or failed as a whole.
    EXPECT_EQ(left.count("src/late.c"), 0u);
    EXPECT_EQ(left.count("docs/a.txt"), 1u);
    files_ = nullptr;
    EXPECT_EQ(apply({lost}), std::nullopt);
    EXPECT_TRUE(matches_disk());
    // start scans again in the next round; if late.c stayed, that scan would index it and the
    // check for its absence would no longer hold.
    fs::remove(p("src/late.c"));
  }
}

TEST(RenamePairing, EqualIdentitiesPairOnlyWhenUnique) {
  const watch::FileIdentity a{10, 100, 7};
  const watch::FileIdentity b{20, 100, 8};
  // The result maps new path to old. /b/new and /b/old share identity a and pair; /b/gone has b
  // and finds no partner. In the next check two old paths carry a, so either could be the source
  // and none is chosen.
  EXPECT_EQ(reconcile::pair_by_identity({{"/b/old", a}, {"/b/gone", b}}, {{"/b/new", a}}),
            (std::unordered_map<std::string, std::string>{{"/b/new", "/b/old"}}));
  EXPECT_TRUE(reconcile::pair_by_identity({{"/b/x", a}, {"/b/y", a}}, {{"/b/new", a}}).empty());
  EXPECT_TRUE(reconcile::pair_by_identity({{"/b/x", a}}, {{"/b/y", b}}).empty());
}

TEST_F(ReconcileTest, RenamesKeepFrecencyAndAiModeRecordsOneAccessPerWindow) {
  auto tracker = dbs::FrecencyTracker::open(t_.dir("frecency"));
  ASSERT_TRUE(tracker) << tracker.error().debug();
  FrecencyHandle frecency{std::make_shared<FrecencySlot>(), false};
  // The tracker goes into the shared slot before start, so the index and the later passes use one
  // store; the reference below stays valid as long as the slot holds it.
  frecency.slot->tracker = std::make_shared<dbs::FrecencyTracker>(std::move(*tracker));
  auto& store = *frecency.slot->tracker;
  start(PickerMode::Ai, frecency);
  ASSERT_TRUE(store.track_access_shared(p("docs/a.txt")));

  // A rename (delete + create of one file) keeps the history under the new name.
  fs::rename(p("docs/a.txt"), p("docs/b.txt"));
  apply({ev(EventKind::modify_name(RenameMode::Both), {p("docs/a.txt"), p("docs/b.txt")})}, frecency, PickerMode::Editor);
  EXPECT_TRUE(matches_disk());
  auto carried = store.read_history(p("docs/b.txt"));
  // The outer value says the read worked, the inner one that a history exists; for e.txt below the
  // read must succeed and find nothing.
  ASSERT_TRUE(carried && *carried);

  // Editor mode records nothing for a new file; Ai mode records one access for create then modify.
  t_.file("base/docs/e.txt", "e");
  apply({ev(EventKind::create_of(CreateKind::File), {p("docs/e.txt")})}, frecency, PickerMode::Editor);
  auto none = store.read_history(p("docs/e.txt"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  t_.file("base/docs/c.txt", "c");
  apply({ev(EventKind::create_of(CreateKind::File), {p("docs/c.txt")})}, frecency, PickerMode::Ai);
  t_.file("base/docs/c.txt", "cc");
  apply({ev(EventKind::modify_data(quarn_debouncer::DataChange::Any), {p("docs/c.txt")})}, frecency, PickerMode::Ai);
  auto once = store.seconds_since_last_access(p("docs/c.txt"));
  ASSERT_TRUE(once && *once);
  auto history = store.read_history(p("docs/c.txt"));
  ASSERT_TRUE(history && *history);
  // Two Ai passes ran moments apart, a create and a change from 1 to 2 bytes, and the second adds
  // no further access.
  EXPECT_EQ((*history)->size(), 1u);
}

}  // namespace
}  // namespace quarn_search::live
