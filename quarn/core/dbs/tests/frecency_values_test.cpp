/*
 * Checks how access histories and git status with modification age become the small integer scores
 * of a file. The first two tests call the pure functions with tables of limits. The fixture tests
 * store histories under "/base/" plus a relative path, add file items for the same relative paths,
 * and let update_frecency_scores bring the two together through a reader. The clock is fixed, so
 * the decay of each access is known in advance.
 */
#include "quarn/core/dbs/frecency_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/blake3/blake3.h"
#include "quarn/core/dbs/tests/dbs_test_support.h"
#include "common/testing/temp_tree.h"

namespace quarn_search::dbs {
namespace {

namespace fs = std::filesystem;
using common::testing::TempTree;

constexpr std::uint64_t kValuesNow = 1'800'000'000;
constexpr std::uint64_t kValuesDay = 86400;
constexpr std::uint32_t kWtModified = 0x100;
constexpr std::uint32_t kIgnored = 0x4000;

TEST(FrecencyValues, AccessScoreCompression) {
  // Up to 10 the score is only rounded, with 0.5 going up. Above 10 it becomes 10 + sqrt(score -
  // 10), rounded: 21 gives 13.3, so 13; 128 gives 20.9, so 21; 256 gives 25.7, so 26.
  const std::pair<double, int> cases[] = {{0, 0},     {0.49, 0}, {0.5, 1},           {1, 1},  {10, 10},
                                          {11, 11},   {128, 21}, {256, 26}, {21, 13}};
  for (const auto& [score, expected] : cases) EXPECT_EQ(access_frecency_from_score(score), expected) << score;
}

TEST(FrecencyValues, ModificationBreakpoints) {
  struct Case {
    PickerMode mode;
    std::optional<std::uint32_t> status;
    std::int64_t age;  // negative: modified in the future
    int expected;
  };
  // Between 120 seconds (16) and 900 seconds (8) the values fit a straight line whose drop is cut
  // to a whole number. At 218 the drop is 98 * 8 / 780 = 1.005, so 15; at 500 it is 3.9, cut to 3,
  // so 13. The last limit of each mode is inclusive: 604800 still gives 1 in Editor mode, 604801
  // gives 0.
  const Case cases[] = {
      {PickerMode::Editor, std::nullopt, 10, 0},
      {PickerMode::Editor, kIgnored, 10, 0},
      {PickerMode::Editor, kWtModified, 0, 16},
      {PickerMode::Editor, kWtModified, 120, 16},
      {PickerMode::Editor, kWtModified, 121, 16},
      {PickerMode::Editor, kWtModified, 218, 15},
      {PickerMode::Editor, kWtModified, 500, 13},
      {PickerMode::Editor, kWtModified, 900, 8},
      {PickerMode::Editor, kWtModified, 3600, 4},
      {PickerMode::Editor, kWtModified, 86400, 2},
      {PickerMode::Editor, kWtModified, 604800, 1},
      {PickerMode::Editor, kWtModified, 604801, 0},
      {PickerMode::Editor, kWtModified, -1000, 16},
      {PickerMode::Editor, 0x1, 900, 8},    // index new
      {PickerMode::Editor, 0x800, 900, 8},  // renamed in the worktree
      {PickerMode::Ai, kWtModified, 30, 16},
      {PickerMode::Ai, kWtModified, 300, 8},
      {PickerMode::Ai, kWtModified, 14400, 1},
      {PickerMode::Ai, kWtModified, 14401, 0},
      {static_cast<PickerMode>(7), kWtModified, 14401, 0},  // any non-zero mode is Ai
  };
  for (const Case& c : cases) {
    // Subtracted as signed numbers, so age -1000 yields a time 1000 seconds ahead of the clock.
    // Such a file scores like one modified just now.
    const std::uint64_t modified = static_cast<std::uint64_t>(static_cast<std::int64_t>(kValuesNow) - c.age);
    EXPECT_EQ(modification_frecency(c.status, modified, kValuesNow, c.mode), c.expected)
        << "mode " << int(c.mode) << " age " << c.age;
  }
}

class FrecencyItems : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = FrecencyTracker::open(tree_.root() / "db", kFrecencySpec, [] { return kValuesNow; });
    ASSERT_TRUE(t.has_value()) << t.error().display();
    tracker_.emplace(std::move(*t));
  }
  void store(const std::string& path, const History& list) {
    const auto d = common::blake3::hash(path);
    testing::put_raw(*tracker_->env(), tracker_->dbi(), std::string(reinterpret_cast<const char*>(d.data()), 32),
                     encode_history(list));
  }
  // The reference points into files_, so the next add_file may invalidate it.
  FileItem& add_file(const std::string& rel, std::uint32_t parent) {
    FileItem& f = files_.emplace_back();
    // The first id is taken before intern() adds the path, as it must be the position where this
    // path begins.
    f.path = ChunkedPath{static_cast<std::uint32_t>(paths_.id_count()), static_cast<std::uint16_t>(rel.size()), 0};
    paths_.intern(rel);
    f.parent_dir = parent;
    f.modified = kValuesNow;
    return f;
  }
  PathStores stores() const { return {paths_.view(), paths_.view()}; }

  TempTree tree_;
  std::optional<FrecencyTracker> tracker_;
  ChunkedPathStore paths_;
  std::vector<FileItem> files_;
};

TEST_F(FrecencyItems, AccessFrecencyFromStoredHistories) {
  struct Case {
    std::string rel;
    History times;
    PickerMode mode;
    int expected;
  };
  // Parentheses make n copies of the time; braces would make a list of two numbers. With age 0
  // each access weighs 1, so n times score n.
  auto now_times = [](std::size_t n) { return History(n, kValuesNow); };
  const std::vector<Case> cases = {
      {"none.rs", {}, PickerMode::Editor, 0},
      {"one.rs", now_times(1), PickerMode::Editor, 1},
      {"ten.rs", now_times(10), PickerMode::Editor, 10},
      {"eleven.rs", now_times(11), PickerMode::Editor, 11},
      {"full.rs", now_times(128), PickerMode::Editor, 21},
      {"ten-days-editor.rs", {kValuesNow - 10 * kValuesDay}, PickerMode::Editor, 1},  // exp(-0.693) = 0.50
      {"ten-days-ai.rs", {kValuesNow - 10 * kValuesDay}, PickerMode::Ai, 0},          // outside the 7-day window
      {"future.rs", {kValuesNow + 5000}, PickerMode::Editor, 1},
  };
  for (const Case& c : cases) {
    if (!c.times.empty()) store("/base/" + c.rel, c.times);
    // Files are added in the order of the cases, so index i below means the same entry in both
    // lists.
    add_file(c.rel, kNoParentDir);
  }
  // Taken after the last store() call, since an LMDB read transaction sees only what was committed
  // before it began.
  const FrecencyReader reader = tracker_->reader();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    update_frecency_scores(files_[i], reader, stores(), "/base", std::nullopt, cases[i].mode);
    EXPECT_EQ(files_[i].access_frecency, cases[i].expected) << cases[i].rel;
  }
  // In Editor mode an access loses half its weight in ten days: exp(-0.693) is just over 0.5,
  // which is why the rounded value above is 1 and not 0.
  EXPECT_NEAR(FrecencyTracker::access_score(reader, "/base/ten-days-editor.rs", PickerMode::Editor),
              std::exp(-0.693), 1e-9);
  // A path that is not UTF-8 scores 0 here; access_score has no error to return.
  EXPECT_EQ(FrecencyTracker::access_score(reader, "/base/\xff", PickerMode::Editor), 0.0);
}

TEST_F(FrecencyItems, SecondBasePathAddsItsHistory) {
  store("/base/a.rs", History(6, kValuesNow));
  store("/mirror/a.rs", History(6, kValuesNow));
  add_file("a.rs", kNoParentDir);
  const FrecencyReader reader = tracker_->reader();
  update_frecency_scores(files_[0], reader, stores(), "/base", std::nullopt, PickerMode::Editor);
  EXPECT_EQ(files_[0].access_frecency, 6);
  update_frecency_scores(files_[0], reader, stores(), "/base", "/mirror", PickerMode::Editor);
  // The raw scores are added before compression: 6 + 6 = 12 gives 11.4, so 11. Adding the two
  // compressed values would give 12.
  EXPECT_EQ(files_[0].access_frecency, 11);  // 12 accesses: 10 + sqrt(2)
}

}  // namespace
}  // namespace quarn_search::dbs
