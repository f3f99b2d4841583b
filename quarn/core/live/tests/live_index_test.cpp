// A live index on a real tree with the real watcher: scripted storms of file-system changes, after which
// the index (paths, sizes, modification times) must equal what a fresh walk sees.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "quarn/core/live/tests/live_index.h"

namespace quarn_search::live {
namespace {

namespace fs = std::filesystem;
using testing::LiveIndex;

// Puts a live index through changes on disk and then polls until its entries equal a walk of the
// tree. Storm picks its changes from its own lists of files and folders, which need only be
// roughly right: the verdict comes from LiveIndex::converges, which reads the disk itself. A step
// that fails on a stale path makes run reload the lists and go on. make_tree must run before the
// index is built, so that the first scan has something to list.
void write_text(const fs::path& p, const std::string& text, bool append = false) {
  std::ofstream(p, append ? std::ios::app : std::ios::trunc) << text;
}

// Random changes over a tree, keeping track of what exists so every step names real paths.
class Storm {
 public:
  Storm(fs::path base, fs::path outside, unsigned seed) : base_(std::move(base)), outside_(std::move(outside)), rng_(seed) {
    // The walk does not yield base_ itself, so the rename and delete steps can never pick the root
    // of the index.
    for (auto& e : fs::recursive_directory_iterator(base_)) {
      if (e.is_directory()) dirs_.push_back(e.path());
      else files_.push_back(e.path());
    }
  }

  void run(int steps) {
    for (int i = 0; i < steps; ++i) {
      try {
        step();
      } catch (const fs::filesystem_error&) {
        rescan_lists();  // the lists lagged behind an earlier step; the step is simply skipped
      }
    }
  }

 private:
  template <class V>
  std::size_t pick(const V& v) {
    // The upper bound is inclusive, and an empty container would wrap it round to the largest
    // size_t; callers check for emptiness first.
    return std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_);
  }
  // One counter serves all stems, so a storm never makes the same name twice (n0, r1, d2). A
  // folder name can still meet one from make_tree, such as d5; renaming onto that folder while it
  // has entries throws, and run skips the step.
  std::string fresh(const std::string& stem) { return stem + std::to_string(counter_++); }
  void forget_under(const fs::path& dir) {
    // The added slash keeps d1 from also matching d10.
    auto under = [&](const fs::path& p) { return p.string().rfind(dir.string() + "/", 0) == 0 || p == dir; };
    std::erase_if(files_, under);
    std::erase_if(dirs_, under);
  }
  void rescan_lists() {
    files_.clear();
    dirs_.clear();
    for (auto& e : fs::recursive_directory_iterator(base_)) {
      if (e.is_directory()) dirs_.push_back(e.path());
      else files_.push_back(e.path());
    }
  }

  void step() {
    const int op = std::uniform_int_distribution<int>(0, 9)(rng_);
    if (files_.empty() || dirs_.empty()) rescan_lists();
    switch (op) {
      case 0: {  // create
        const fs::path p = dirs_.empty() ? base_ / fresh("n") : dirs_[pick(dirs_)] / fresh("n");
        write_text(p, "new " + p.string());
        files_.push_back(p);
        break;
      }
      case 1: {  // modify (append)
        if (files_.empty()) break;
        write_text(files_[pick(files_)], "more", true);
        break;
      }
      case 2: {  // rename a file within the tree
        if (files_.empty() || dirs_.empty()) break;
        const std::size_t i = pick(files_);
        const fs::path to = dirs_[pick(dirs_)] / fresh("r");
        fs::rename(files_[i], to);
        files_[i] = to;
        break;
      }
      case 3: {  // rename a folder
        if (dirs_.size() < 2) break;
        const fs::path from = dirs_[pick(dirs_)];
        const fs::path to = from.parent_path() / fresh("d");
        fs::rename(from, to);
        // Every path below the folder has changed, so the lists are read anew instead of being
        // patched.
        rescan_lists();
        break;
      }
      case 4: {  // move a file out of the tree
        if (files_.empty()) break;
        const std::size_t i = pick(files_);
        fs::rename(files_[i], outside_ / fresh("out"));
        files_.erase(files_.begin() + static_cast<long>(i));
        break;
      }
      case 5: {  // move a file into the tree
        const fs::path src = outside_ / fresh("in");
        // Written outside first, so the tree sees a finished file arrive by rename with no write
        // of its own.
        write_text(src, "from outside");
        const fs::path to = (dirs_.empty() ? base_ : dirs_[pick(dirs_)]) / fresh("m");
        fs::rename(src, to);
        files_.push_back(to);
        break;
      }
      case 6: {  // delete
        if (files_.empty()) break;
        const std::size_t i = pick(files_);
        fs::remove(files_[i]);
        files_.erase(files_.begin() + static_cast<long>(i));
        break;
      }
      case 7: {  // mkdir -p with files
        const fs::path top = base_ / fresh("t");
        // Nested folders made in quick succession can exist, files included, before inotify has a
        // watch on their parent, so the index cannot count on an event for each of them.
        fs::create_directories(top / "a/b");
        for (int k = 0; k < 3; ++k) write_text(top / "a/b" / fresh("f"), "deep");
        rescan_lists();
        break;
      }
      case 8: {  // rm -rf a folder
        if (dirs_.empty()) break;
        const fs::path d = dirs_[pick(dirs_)];
        fs::remove_all(d);
        forget_under(d);
        break;
      }
      case 9: {  // two rewrites within 50 ms
        if (files_.empty()) break;
        const fs::path p = files_[pick(files_)];
        // The texts have 5 and 7 bytes, so an index that stopped at the first one is caught by
        // size even when both share a modification second.
        write_text(p, "first");
        write_text(p, "second!");
        break;
      }
    }
  }

  fs::path base_;
  fs::path outside_;
  std::mt19937 rng_;
  std::vector<fs::path> files_;
  std::vector<fs::path> dirs_;
  int counter_ = 0;
};

void make_tree(const common::testing::TempTree& t, int dirs, int files_per_dir) {
  for (int d = 0; d < dirs; ++d)
    for (int f = 0; f < files_per_dir; ++f)
      t.file("base/d" + std::to_string(d) + "/s" + std::to_string(d % 3) + "/f" + std::to_string(f) + ".txt",
             std::string(static_cast<std::size_t>(f % 7 + 1), 'x'));
}

TEST(LiveIndexStorm, StormsConvergeToAFreshWalk) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    common::testing::TempTree t;
    testing::isolate_git(t);
    make_tree(t, 40, 50);
    const fs::path base = t.root() / "base";
    LiveIndex index(base, true);
    ASSERT_TRUE(index.converges(base));
    Storm storm(base, t.dir("outside"), seed);
    // Searches keep reading the index while the writer applies the storm.
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done.load()) (void)testing::indexed(*index.shared);
    });
    storm.run(150);
    // The result is kept and checked only after the join: leaving the test with the reader still
    // joinable would end the process.
    const bool ok = index.converges(base);
    done = true;
    reader.join();
    EXPECT_TRUE(ok);
  }
}

TEST(LiveIndexStorm, AStormPastTheAppendCapConvergesByRescan) {
  common::testing::TempTree t;
  testing::isolate_git(t);
  make_tree(t, 4, 10);
  const fs::path base = t.root() / "base";
  LiveIndex index(base, true, std::chrono::milliseconds(200));
  // 11 folders of 100 files make 1100 new files; the intake's own test gets a rescan request from
  // 1025 in one pass.
  for (int d = 0; d < 11; ++d) {
    const fs::path dir = base / fmt::format("burst{}", d);
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) write_text(dir / fmt::format("f{}", f), "b");
  }
  EXPECT_TRUE(index.converges(base, std::chrono::seconds(40)));
}

TEST(LiveIndexStorm, ASymlinkedBaseFollowsChangesUnderItsOwnSpelling) {
  common::testing::TempTree t;
  testing::isolate_git(t);
  make_tree(t, 2, 3);
  const fs::path link = t.root() / "link";
  fs::create_directory_symlink(t.root() / "base", link);
  LiveIndex index(link, true);
  write_text(link / "d0" / "added.txt", "added");
  // With d = 1 make_tree uses folder s1, since 1 % 3 = 1.
  fs::remove(link / "d1" / "s1" / "f0.txt");
  EXPECT_TRUE(index.converges(link));
}

}  // namespace
}  // namespace quarn_search::live
