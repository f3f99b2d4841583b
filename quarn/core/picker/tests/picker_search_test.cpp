// The picker's searches over a real scanned tree: totals, highlights, glob, directory and mixed search.
#include <gtest/gtest.h>

#include <algorithm>

#include "quarn/core/log/logger.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/picker_search.h"
#include "quarn/core/picker/tests/picker_harness.h"
#include "quarn/query-parser/config.h"
#include "quarn/query-parser/parser.h"

namespace quarn_search {
namespace {

using common::testing::TempTree;
namespace qp = quarn_query_parser;

// The read guard taken in SetUp is held for the whole test, so item pointers in the results stay
// valid and no writer can swap the snapshot between two searches. Member order matters: jobs_ must
// exist before shared_ is initialised from it, and guard_ comes after shared_ so that it is
// released first.
class PickerSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_git(t_);
    // Nine files, five of them below src/; with the 120 in many/ the tree holds 129, the total the
    // tests expect.
    for (const char* f : {"src/a.rs", "src/x/a.rs", "src/main.rs", "src/lib/util/u.rs", "src/lib/utilities/v.rs",
                          "b.txt", "a/b.txt", "docs/readme.md", "\xC3\xBC/ab.rs"})
      t_.file(std::string("w/") + f, "x");
    // Equal scores with modification times out of path order: ties must still page consistently.
    const auto base_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 120; ++i) {
      const auto p = t_.file("w/many/f" + std::to_string(1000 + i) + ".txt", "x");
      // The offsets run 0, 2, 4, 1, 3 and then repeat, so neighbours in path order differ in time
      // while 24 files share each time.
      std::filesystem::last_write_time(p, base_time + std::chrono::seconds((i * 7) % 5));
    }
    FilePickerOptions o;
    o.base_path = (t_.root() / "w").string();
    ASSERT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(shared_, {}, o, {}));
    jobs_->wait_post_scans(1);
    auto g = shared_.read();
    ASSERT_TRUE(g);
    // The guard is moved into the member; left as a local it would unlock when SetUp returns.
    guard_.emplace(std::move(*g));
    ASSERT_TRUE(*guard_);
  }
  const FilePicker& picker() { return **guard_; }

  // Text and query are both kept on the heap by the fixture. A query may therefore point into its
  // text, and references returned earlier stay valid when the vectors grow with later calls.
  template <class Config>
  const qp::QuarnQuery& parse(std::string q, Config config) {
    texts_.push_back(std::make_unique<std::string>(std::move(q)));
    queries_.push_back(std::make_unique<qp::QuarnQuery>(qp::parser::parse_query(config, *texts_.back())));
    return *queries_.back();
  }
  std::string path(const FileItem* f) {
    std::string out;
    simd_path::rebuild_into(f->path, picker().sync().view_for(*f), out);
    return out;
  }
  std::string path(const DirItem* d) {
    std::string out;
    simd_path::rebuild_into(d->path, picker().sync().view_for(*d), out);
    return out;
  }
  // Picks the file or directory overload, so mixed results can be compared as plain strings.
  std::string path(const MixedItemRef& r) {
    if (const auto* f = std::get_if<MixedItemRef::File>(&r.value)) return path(f->item);
    return path(std::get<MixedItemRef::Dir>(r.value).item);
  }

  TempTree t_;
  std::shared_ptr<testing::RecordingJobs> jobs_ = std::make_shared<testing::RecordingJobs>();
  SharedFilePicker shared_ = SharedFilePicker::make(testing::recording_env(jobs_));
  std::optional<PickerSlot::ReadGuard> guard_;
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<std::unique_ptr<qp::QuarnQuery>> queries_;
};

TEST_F(PickerSearchTest, FileSearchTotalsHighlightsAndEvents) {
  FuzzySearchOptions o;
  log::CaptureForTest capture;
  const FileSearchResult r = picker().fuzzy_search(parse("main.rs", qp::FileSearchConfig{}), nullptr, o);
  ASSERT_FALSE(r.items.empty());
  EXPECT_EQ(path(r.items[0]), "src/main.rs");
  EXPECT_EQ(r.scores[0].match_type, score::match_type::kExactFilename);
  // Ranges are byte offsets with an exclusive end: in "src/main.rs" the name starts at 4 and is 7
  // bytes long, giving 4 to 11.
  EXPECT_EQ(r.highlights[0], (std::vector<score::ByteRange>{{4, 11}}));
  EXPECT_EQ(r.total_files, picker().sync().live_file_count);
  EXPECT_EQ(r.total_files, 129u);
  const auto lines = capture.lines();
  auto has = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("Fuzzy search completed"));
  // The thread option is left at its default, and the log must show the resolved worker count, not
  // the raw 0.
  EXPECT_TRUE(has("max_threads=" + std::to_string(file_picker::worker_count(0))));
  EXPECT_FALSE(has("max_threads=0 "));

  o.scope = "src/";
  const FileSearchResult scoped = picker().fuzzy_search(parse("main.rs", qp::FileSearchConfig{}), nullptr, o);
  ASSERT_FALSE(scoped.items.empty());
  EXPECT_EQ(path(scoped.items[0]), "src/main.rs");
  // With a scope, offsets count from the end of the scope prefix: 4 to 11 less the 4 bytes of
  // "src/" is 0 to 7.
  EXPECT_EQ(scoped.highlights[0], (std::vector<score::ByteRange>{{0, 7}}));
  EXPECT_EQ(scoped.total_files, 5u);

  // Matched positions are bytes: both bytes of the two-byte character are one highlighted range.
  o.scope.clear();
  // The literal is split because a hex escape takes every hex digit that follows, and "a" and "b"
  // are hex digits.
  const FileSearchResult u = picker().fuzzy_search(parse("\xC3\xBC" "ab", qp::FileSearchConfig{}), nullptr, o);
  ASSERT_FALSE(u.items.empty());
  EXPECT_EQ(path(u.items[0]), "\xC3\xBC/ab.rs");
  // The character takes bytes 0 and 1, the slash at 2 is not in the query, and "ab" takes 3 and 4,
  // hence two ranges.
  EXPECT_EQ(u.highlights[0], (std::vector<score::ByteRange>{{0, 2}, {3, 5}}));

  // A one-character query is ranked without text: no highlights.
  const FileSearchResult one = picker().fuzzy_search(parse("m", qp::FileSearchConfig{}), nullptr, o);
  ASSERT_FALSE(one.items.empty());
  EXPECT_TRUE(one.highlights[0].empty());
}

TEST_F(PickerSearchTest, LiveCountsAndGlob) {
  EXPECT_EQ(picker().live_file_count_in(""), picker().sync().live_file_count);
  EXPECT_EQ(picker().live_file_count_in("src/"), 5u);
  EXPECT_EQ(picker().live_file_count_in("nope/"), 0u);
  FuzzySearchOptions o;
  // The paths below are compared in order, so frecency is kept out of the ranking.
  o.exclude_frecency = true;
  const FileSearchResult g = picker().glob("src/*.rs", o);
  std::vector<std::string> paths;
  for (const FileItem* f : g.items) paths.push_back(path(f));
  // The star does not cross a slash: src/x/a.rs and the files under src/lib/ are left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"src/a.rs", "src/main.rs"}));
  EXPECT_FALSE(g.location);
  // An unclosed bracket gives an empty result, not an error the caller has to handle.
  EXPECT_TRUE(picker().glob("src/[a.rs", o).items.empty());
}

TEST_F(PickerSearchTest, DirectorySearch) {
  FuzzySearchOptions o;
  const DirSearchResult r = picker().fuzzy_search_directories(parse("util", qp::DirSearchConfig{}), o);
  ASSERT_FALSE(r.items.empty());
  EXPECT_EQ(path(r.items[0]), "src/lib/util/");
  // The directory named exactly "util" must rank ahead of "utilities", which merely starts with
  // the query.
  EXPECT_EQ(r.scores[0].match_type, score::match_type::kExactDirname);
  EXPECT_EQ(r.total_dirs, picker().sync().live_dir_count);
  o.scope = "src/";
  // The scope directory counts itself: src/, src/x/, src/lib/, src/lib/util/ and
  // src/lib/utilities/.
  EXPECT_EQ(picker().fuzzy_search_directories(parse("util", qp::DirSearchConfig{}), o).total_dirs, 5u);
}

TEST_F(PickerSearchTest, MixedSearch) {
  FuzzySearchOptions o;
  // A query ending in a slash narrows the items to directories, yet total_files still reports
  // every live file.
  const MixedSearchResult dirs_only = picker().fuzzy_search_mixed(parse("src/", qp::MixedSearchConfig{}), nullptr, o);
  ASSERT_FALSE(dirs_only.items.empty());
  for (const auto& item : dirs_only.items) EXPECT_TRUE(std::holds_alternative<MixedItemRef::Dir>(item.value));
  EXPECT_EQ(dirs_only.total_files, picker().sync().live_file_count);

  o.exclude_frecency = true;
  const MixedSearchResult by_path = picker().fuzzy_search_mixed(parse("", qp::MixedSearchConfig{}), nullptr, o);
  ASSERT_EQ(by_path.items.size(), kMixedDefaultLimit);  // limit 0: at most 100
  // Directory paths end in a slash, so "a/" is a prefix of "a/b.txt" and sorts just before its own
  // contents.
  EXPECT_EQ(path(by_path.items[0]), "a/");
  EXPECT_EQ(path(by_path.items[1]), "a/b.txt");
  EXPECT_EQ(path(by_path.items[2]), "b.txt");

  // An offset far beyond the matches gives an empty page, but the match and file totals must still
  // be filled in.
  o.pagination = {100000, 5};
  const MixedSearchResult past = picker().fuzzy_search_mixed(parse("f1", qp::MixedSearchConfig{}), nullptr, o);
  EXPECT_TRUE(past.items.empty());
  EXPECT_GT(past.total_matched, 0u);
  EXPECT_EQ(past.total_files, 129u);
}

// Many equal totals: pages of 10 must add up to the single large page, with nothing repeated or lost.
TEST_F(PickerSearchTest, MixedPagesNeitherRepeatNorDropTies) {
  FuzzySearchOptions o;
  // The tree has fewer than 200 files and directories together, so this one page holds every
  // match.
  o.pagination = {0, 200};
  const auto& q = parse("f1", qp::MixedSearchConfig{});
  const MixedSearchResult all = picker().fuzzy_search_mixed(q, nullptr, o);
  // Makes sure there are enough results for at least ten pages; a nearly empty list would pass
  // trivially.
  ASSERT_GE(all.items.size(), 100u);
  std::vector<std::string> whole, paged;
  for (const auto& i : all.items) whole.push_back(path(i));
  for (std::uint64_t off = 0; off < all.items.size(); off += 10) {
    o.pagination = {off, 10};
    // Each page is a separate search, so ties have to be broken the same way on every call and for
    // every page size.
    for (const auto& i : picker().fuzzy_search_mixed(q, nullptr, o).items) paged.push_back(path(i));
  }
  EXPECT_EQ(paged, whole);
}

}  // namespace
}  // namespace quarn_search
