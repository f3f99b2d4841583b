// The pending change set's bounds and folding rules on synthetic changes.
#include "quarn/core/live/changed_paths.h"

#include <gtest/gtest.h>

namespace quarn_search::live {
namespace {

// Feeds synthetic changes to a `PendingChangeSet` and checks how it stays small: crowded folders
// become one walk, an overfull set moves entries up to their parents, and what cannot be narrowed
// becomes a full rebuild. `changed` maps each path to a flag that is true when the entry is
// structural, meaning it stands for everything below it. The set works on path strings, so nothing
// has to exist under the base.
const std::string kBase = "/b";

std::string numbered(const std::string& dir, int i) { return dir + "/f" + std::to_string(i); }

TEST(PendingChangeSet, ManyChangesInOneFolderBecomeOneWalk) {
  PendingChangeSet set(kBase);
  for (int i = 0; i < 128; ++i) set.collect({change::Path{numbered("/b/d", i), false}});
  EXPECT_EQ(set.changed.size(), 128u);
  // Counted per parent folder. 128 is the last count that keeps the entries separate; the next new
  // child replaces them all by the folder.
  EXPECT_EQ(set.child_counts.at("/b/d"), 128u);
  set.collect({change::Path{numbered("/b/d", 128), false}});
  ASSERT_EQ(set.changed.size(), 1u);
  EXPECT_EQ(set.changed.begin()->first, "/b/d");
  EXPECT_TRUE(set.changed.begin()->second);
  EXPECT_EQ(set.named.size(), 129u);  // named paths stay for the records
  // Below a structural entry nothing more is kept.
  set.collect({change::Path{"/b/d/x/y", true}});
  EXPECT_EQ(set.changed.size(), 1u);

  PendingChangeSet top(kBase);
  for (int i = 0; i < 129; ++i) top.collect({change::Path{numbered(kBase, i), false}});
  // The crowded folder is the base itself here, so the walk would cover the whole tree and a
  // rebuild takes its place.
  EXPECT_TRUE(top.full_rebuild);
  EXPECT_TRUE(top.changed.empty());
  // Once a rebuild is due, single entries add nothing and are no longer kept.
  top.collect({change::Path{"/b/later", true}});
  EXPECT_TRUE(top.changed.empty());
}

TEST(PendingChangeSet, FoldingRules) {
  struct Row {
    const char* name;
    std::vector<Change> changes;
    std::vector<std::pair<std::string, bool>> changed;
    bool full_rebuild;
  };
  // The last row needs comparison by path component. By plain bytes '-' sorts before '/', which
  // would put /b/a-c ahead of /b/a/b and separate a folder from the entries below it.
  const std::vector<Row> rows = {
      {"the base itself", {change::Path{"/b/a", false}, change::Path{"/b", true}}, {}, true},
      {"full rescan", {change::FullRescan{}, change::Path{"/b/a", false}}, {}, true},
      {"outside the base only named", {change::Path{"/elsewhere/a", false}}, {}, false},
      {"structural folder drops entries below",
       {change::Path{"/b/d/a", false}, change::Path{"/b/d/e/f", false}, change::Path{"/b/d", true}},
       {{"/b/d", true}},
       false},
      {"a repeat keeps its strongest flag",
       {change::Path{"/b/a", true}, change::Path{"/b/a", false}},
       {{"/b/a", true}},
       false},
      {"walk subtree is structural", {change::WalkSubtree{"/b/w"}}, {{"/b/w", true}}, false},
      {"ignore file is a plain entry", {change::IgnoreFile{"/b/.gitignore"}}, {{"/b/.gitignore", false}}, false},
      {"component order", {change::Path{"/b/a-c", false}, change::Path{"/b/a/b", false}},
       {{"/b/a/b", false}, {"/b/a-c", false}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PendingChangeSet set(kBase);
    set.collect(row.changes);
    // Copied in the container's own order, so the comparison checks the sorting as well as the
    // contents.
    const std::vector<std::pair<std::string, bool>> got(set.changed.begin(), set.changed.end());
    EXPECT_EQ(got, row.changed);
    EXPECT_EQ(set.full_rebuild, row.full_rebuild);
  }
  PendingChangeSet outside(kBase);
  outside.collect({change::Path{"/elsewhere/a", false}});
  EXPECT_EQ(outside.named.count("/elsewhere/a"), 1u);
}

TEST(PendingChangeSet, TheEntryPastTheBoundCompactsByDepth) {
  // 4,000 entries of depth 5 in distinct folders and 96 of depth 3: the 4,097th entry replaces the
  // depth-3 entries by their parents (depth 2).
  PendingChangeSet set(kBase);
  // Each entry gets a folder of its own, so the limit of 128 per folder stays out of play and only
  // the total counts: 4,000 + 96 = 4,096.
  for (int i = 0; i < 4000; ++i) set.collect({change::Path{"/b/p" + std::to_string(i % 50) + "/q/r" + std::to_string(i) + "/s", false}});
  for (int i = 0; i < 96; ++i) set.collect({change::Path{"/b/t" + std::to_string(i) + "/u/v", false}});
  ASSERT_EQ(set.changed.size(), 4096u);
  // A sibling of /b/t0/u/v, so after the compaction one structural entry for /b/t0/u covers both.
  set.collect({change::Path{"/b/t0/u/w", false}});
  EXPECT_FALSE(set.full_rebuild);
  EXPECT_LE(set.changed.size(), 4096u);
  EXPECT_TRUE(set.changed.count("/b/t0/u") && set.changed.at("/b/t0/u"));
  EXPECT_FALSE(set.changed.count("/b/t0/u/v"));

  // Entries directly in the base cannot be compacted: a full rebuild.
  PendingChangeSet flat(kBase);
  flat.collect({change::Path{"/b/top", false}});
  // Spread over 40 folders, these make at most 103 entries each, below the folder limit. With
  // /b/top they fill the set to exactly 4,096.
  for (int i = 0; i < 4095; ++i) flat.collect({change::Path{"/b/d" + std::to_string(i % 40) + "/f" + std::to_string(i), false}});
  EXPECT_FALSE(flat.full_rebuild);
  // The 4,097th entry forces a compaction, but the parent of /b/top is the base.
  flat.collect({change::Path{"/b/d0/last", false}});
  EXPECT_TRUE(flat.full_rebuild);
}

TEST(PendingChangeSet, BoundedSetsOverflowOnlyForNewEntries) {
  PendingChangeSet set(kBase);
  for (int i = 0; i < 256; ++i) set.collect({change::WalkSubtree{numbered("/b/w", i)}});
  // A repeat at the full count of 256 takes no new room, so it must not set the overflow flag.
  set.collect({change::WalkSubtree{numbered("/b/w", 3)}});
  EXPECT_FALSE(set.walk_overflow);
  set.collect({change::WalkSubtree{numbered("/b/w", 256)}});
  EXPECT_TRUE(set.walk_overflow);

  quarn_debouncer::Event head{quarn_debouncer::EventKind::modify_any(), {"/b/.git/HEAD"}, {}};
  set.collect({change::Git{head}, change::Git{head}});
  EXPECT_EQ(set.git_events.size(), 1u);
  // The same path with another attribute is a different event, so the rescan request is not lost
  // as a duplicate.
  head.attrs.need_rescan = true;
  set.collect({change::Git{head}});
  EXPECT_EQ(set.git_events.size(), 2u);

  // All pairs differ, so the 4,097th rename is over the bound and is not stored.
  for (int i = 0; i < 4097; ++i) set.collect({change::Rename{numbered("/b/r", i), numbered("/b/s", i)}});
  EXPECT_EQ(set.renames.size(), 4096u);
  for (int i = 0; i < 257; ++i) set.collect({change::GitRescan{numbered("/g", i)}});
  EXPECT_TRUE(set.git_overflow);
}

}  // namespace
}  // namespace quarn_search::live
