/*
 * Runs constraint plans over a small in-memory index and compares the chosen paths or positions
 * with expected lists. The fixture builds a new index for each test, so tests may append items or
 * change git states freely. Its `selected` helper runs a selection and turns the result back into
 * paths, while tests about the form of a plan or selection inspect it directly. The closing tests
 * work without the fixture, on a large generated index and on the path predicates alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/core/index/constraints.h"
#include "quarn/query-parser/parser.h"
#include "index_fixture.h"

using namespace quarn_search;
using namespace quarn_search::testing;
using quarn_query_parser::Constraint;
using quarn_query_parser::GitStatusFilter;

namespace {

std::unique_ptr<ThreadPool> make_pool(std::size_t threads) {
  ThreadPool::Options o;
  o.threads = threads;
  o.thread_name = [](std::size_t i) { return "cp-test-" + std::to_string(i); };
  return std::move(*ThreadPool::build(std::move(o)));
}

// In sorted order, as scope resolution needs. Positions serve as parent numbers when files are
// appended: 3 is "docs/" and 6 is "src/".
const std::vector<std::string> kDirs = {"", "a/", "a/srcs/", "docs/", "lib/", "lib/src/", "src/", "src/x/"};
// Grouped by directory in the order of kDirs. Several tests address files by position, such as 3
// for docs/README.md, 4 for lib/src/b.rs and 5 for src/a.rs, so inserting a file shifts those too.
const std::vector<std::string> kFiles = {"main.rs",     "a/src",         "a/srcs/b",    "docs/README.md", "lib/src/b.rs",
                                         "src/a.rs",    "src/domain.rs", "src/main.rs", "src/main.ts",    "src/x/a.rs"};

Constraint ext(std::string_view t) { return Constraint{Constraint::Extension{t}}; }
Constraint glob_c(std::string_view t) { return Constraint{Constraint::Glob{t}}; }
Constraint text(std::string_view t) { return Constraint{Constraint::Text{t}}; }
Constraint seg(std::string_view t) { return Constraint{Constraint::PathSegment{t}}; }
Constraint file_path(std::string_view t) { return Constraint{Constraint::FilePath{t}}; }
Constraint git(GitStatusFilter f) { return Constraint{Constraint::GitStatus{f}}; }
Constraint type(std::string_view t) { return Constraint{Constraint::FileType{t}}; }
Constraint not_(Constraint c) { return Constraint{Constraint::Not(std::move(c))}; }

class ConstraintsTest : public ::testing::Test {
 protected:
  void SetUp() override { sync_ = build_sync(kDirs, kFiles); }
  // Made anew on every call, so the overflow view also covers items a test has appended since.
  PathStores stores() const { return {sync_->main_view(), sync_->overflow_view()}; }

  // Paths of the files of `files[from, to)` that pass, via `select`.
  std::vector<std::string> selected(const std::vector<Constraint>& cs, const ResolvedScope* scope = nullptr,
                                    ScopeMode mode = ScopeMode::None, std::size_t from = 0,
                                    std::size_t to = static_cast<std::size_t>(-1)) {
    const auto all = sync_->files->items();
    // The default `to` is the largest size_t, which this cuts down to the end of the index.
    to = std::min(to, all.size());
    const auto slice = all.subspan(from, to - from);
    // Selected positions count from the start of the slice, not of the index, so `add` must look
    // them up in `slice`.
    const Selection s = ConstraintPlan::select(mode, scope, slice, stores(), cs);
    std::vector<std::string> out;
    auto add = [&](std::size_t i) {
      std::string p;
      simd_path::rebuild_into(slice[i].path, stores().for_item(slice[i]), p);
      out.push_back(p);
    };
    // All carries no positions, so the whole slice is listed. Empty falls through both tests and
    // gives no paths, just like a position list without entries; tests that care about the
    // difference check the variant itself.
    if (std::holds_alternative<Selection::All>(s.value))
      for (std::size_t i = 0; i < slice.size(); ++i) add(i);
    if (const auto* p = std::get_if<Selection::Positions>(&s.value))
      for (auto i : p->positions) add(i);
    return out;
  }

  std::unique_ptr<FileSync> sync_;
};

using Paths = std::vector<std::string>;

}  // namespace

TEST_F(ConstraintsTest, ParsedQueries) {
  using quarn_query_parser::FileSearchConfig;
  using quarn_query_parser::parser::parse_query;
  struct Case {
    const char* query;
    Paths expected;
  };
  // Two extensions act as alternatives, since no file could have both, whereas a segment and a
  // negation must both hold. The plain word x is no constraint: src/a.rs stays selected although
  // it has no x.
  const Case cases[] = {
      {"*.rs *.ts", {"main.rs", "lib/src/b.rs", "src/a.rs", "src/domain.rs", "src/main.rs", "src/main.ts", "src/x/a.rs"}},
      {"!*.rs", {"a/src", "a/srcs/b", "docs/README.md", "src/main.ts"}},
      {"src/ !*.ts x", {"lib/src/b.rs", "src/a.rs", "src/domain.rs", "src/main.rs", "src/x/a.rs"}},
  };
  for (const auto& c : cases) {
    const std::string q = c.query;
    const auto parsed = parse_query(FileSearchConfig{}, q);
    EXPECT_EQ(selected(parsed.constraints), c.expected) << c.query;
  }
}

TEST_F(ConstraintsTest, PathConstraintTable) {
  struct Case {
    std::vector<Constraint> cs;
    Paths expected;
  };
  const Case cases[] = {
      {{text("Readme")}, {"docs/README.md"}},
      {{text("")}, kFiles},
      {{file_path("main.rs")}, {"main.rs", "src/main.rs"}},
      {{file_path("src\\main.rs")}, {"src/main.rs"}},
      {{file_path("SRC/MAIN.RS")}, {"src/main.rs"}},
      {{seg("src")}, {"lib/src/b.rs", "src/a.rs", "src/domain.rs", "src/main.rs", "src/main.ts", "src/x/a.rs"}},
      {{not_(not_(ext("ts")))}, {"src/main.ts"}},
      {{not_(type("rust"))}, {}},
      {{type("rust")}, kFiles},
      {{ext("rs"), not_(seg("src"))}, {"main.rs"}},
      {{glob_c("src/*.rs")}, {"src/a.rs", "src/domain.rs", "src/main.rs"}},
      {{glob_c("src/[a.rs")}, {}},
      {{not_(glob_c("src/[a.rs"))}, kFiles},
      {{glob_c("*.ts"), ext("ts")}, {"src/main.ts"}},
  };
  for (const auto& c : cases) EXPECT_EQ(selected(c.cs), c.expected);
  // With nothing to check, the answer is All rather than a list of every position. An empty slice
  // gives Empty even without constraints.
  EXPECT_TRUE(std::holds_alternative<Selection::All>(
      ConstraintPlan::select(ScopeMode::None, nullptr, sync_->files->items(), stores(), {}).value));
  EXPECT_TRUE(std::holds_alternative<Selection::Empty>(
      ConstraintPlan::select(ScopeMode::None, nullptr, std::span<const FileItem>{}, stores(), {}).value));
}

TEST_F(ConstraintsTest, ScopeRelativePaths) {
  auto scope = file_picker::resolve_scope(*sync_, "src/");
  // Stops the test here if there is no scope, because the lines below dereference it.
  ASSERT_TRUE(scope);
  // main.rs is matched against "main.rs" for src/main.rs; the prefix is gone, so "src" is not a text of it.
  EXPECT_EQ(selected({file_path("main.rs")}, &*scope, ScopeMode::Check), (Paths{"src/main.rs"}));
  EXPECT_EQ(selected({text("src")}, &*scope, ScopeMode::Check), Paths{});
  // x/a.rs is matched as well, because a glob without a slash is not tied to the top of the scope.
  EXPECT_EQ(selected({glob_c("*.rs")}, &*scope, ScopeMode::Check), (Paths{"src/a.rs", "src/domain.rs", "src/main.rs", "src/x/a.rs"}));
  EXPECT_EQ(selected({glob_c("x/*.rs")}, &*scope, ScopeMode::Check), (Paths{"src/x/a.rs"}));
  // Without constraints a checked slice is still filtered by the scope.
  EXPECT_EQ(selected({}, &*scope, ScopeMode::Check).size(), 5u);
  // Inside: the slice is one of the scope's ranges.
  EXPECT_EQ(selected({ext("ts")}, &*scope, ScopeMode::Inside, scope->base->file_start, scope->base->file_end),
            (Paths{"src/main.ts"}));
}

TEST_F(ConstraintsTest, GlobsAloneUseBitmapsAndAgreeWithCompiledGlobs) {
  auto scope = file_picker::resolve_scope(*sync_, "src/");
  const auto files = sync_->files->items();
  // Globs alone, one of them negated, give precomputed bitmaps. Passing true as the last argument,
  // or adding a constraint of another kind, gives compiled globs instead.
  const std::vector<Constraint> only_globs = {glob_c("{a,main}.rs"), not_(glob_c("x/**"))};
  const auto batch = ConstraintPlan::for_files(only_globs, files, stores(), &*scope, false);
  EXPECT_TRUE(std::holds_alternative<ConstraintPlan::GlobBitmaps>(batch.globs));
  const auto lazy = ConstraintPlan::for_files(only_globs, files, stores(), &*scope, true);
  EXPECT_TRUE(std::holds_alternative<ConstraintPlan::GlobCompiled>(lazy.globs));
  std::vector<Constraint> with_ext = only_globs;
  with_ext.push_back(ext("rs"));
  const auto mixed = ConstraintPlan::for_files(with_ext, files, stores(), &*scope, false);
  EXPECT_TRUE(std::holds_alternative<ConstraintPlan::GlobCompiled>(mixed.globs));
  EXPECT_EQ(mixed.extensions, std::vector<std::string_view>{"rs"});

  auto buf = ConstraintsBuffers::make();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The position must be the item's place in the slice the plan was built for, since a bitmap
    // plan has one answer per item of that slice.
    const bool a = batch.matches_file_item(files[i], i, stores(), buf);
    EXPECT_EQ(a, lazy.matches_file_item(files[i], i, stores(), buf)) << i;
    // The extra rs extension cannot change the outcome, because the positive glob already admits
    // only names ending in .rs.
    EXPECT_EQ(a, mixed.matches_file_item(files[i], i, stores(), buf)) << i;
  }
  // The root's main.rs fits the first glob but lies outside the scope, and src/x/a.rs is removed
  // by the negated one.
  EXPECT_EQ(selected(only_globs, &*scope, ScopeMode::Check), (Paths{"src/a.rs", "src/main.rs"}));
}

TEST_F(ConstraintsTest, ContentSearchPlans) {
  const auto files = sync_->files->items();
  // Without constraints or a scope there is nothing to filter, so no plan is returned; a scope
  // alone is enough to get one.
  EXPECT_FALSE(ConstraintPlan::filter_file_indices({}, nullptr, files, stores(), false).has_value());
  auto scope = file_picker::resolve_scope(*sync_, "lib/");
  auto scoped = ConstraintPlan::filter_file_indices({}, &*scope, files, stores(), false);
  ASSERT_TRUE(scoped.has_value());
  auto buf = ConstraintsBuffers::make();
  EXPECT_TRUE(scoped->matches_file_item(files[4], 4, stores(), buf));   // lib/src/b.rs
  EXPECT_FALSE(scoped->matches_file_item(files[5], 5, stores(), buf));  // src/a.rs
  const std::vector<Constraint> globs = {glob_c("*.md")};
  // The last argument decides between compiled globs and bitmaps for the same constraint; both
  // plans must then accept docs/README.md.
  auto few = ConstraintPlan::filter_file_indices(globs, nullptr, files, stores(), true);
  EXPECT_TRUE(std::holds_alternative<ConstraintPlan::GlobCompiled>(few->globs));
  auto many = ConstraintPlan::filter_file_indices(globs, nullptr, files, stores(), false);
  EXPECT_TRUE(std::holds_alternative<ConstraintPlan::GlobBitmaps>(many->globs));
  EXPECT_TRUE(few->matches_file_item(files[3], 3, stores(), buf));
  EXPECT_TRUE(many->matches_file_item(files[3], 3, stores(), buf));
}

TEST_F(ConstraintsTest, GitStatusFilters) {
  auto& files = *sync_->files;
  files.get_mut(5).git_status = 0x80;   // src/a.rs untracked (worktree new)
  files.get_mut(6).git_status = 0x2;    // src/domain.rs staged (index modified)
  files.get_mut(7).git_status = 0x100;  // src/main.rs worktree modified
  files.get_mut(8).git_status = 0;      // src/main.ts clean
  struct Case {
    GitStatusFilter f;
    Paths expected;
  };
  // Modified covers all three changed files, including the untracked and the staged one, while the
  // two narrower filters pick one each. Files whose status was never set count as Unmodified,
  // together with the one set to 0.
  const Case cases[] = {
      {GitStatusFilter::Modified, {"src/a.rs", "src/domain.rs", "src/main.rs"}},
      {GitStatusFilter::Untracked, {"src/a.rs"}},
      {GitStatusFilter::Staged, {"src/domain.rs"}},
      {GitStatusFilter::Unmodified,
       {"main.rs", "a/src", "a/srcs/b", "docs/README.md", "lib/src/b.rs", "src/main.ts", "src/x/a.rs"}},
  };
  for (const auto& c : cases) EXPECT_EQ(selected({git(c.f)}), c.expected);

  // Directories match only Unmodified.
  const auto dirs = sync_->dirs->items();
  for (auto f : {GitStatusFilter::Modified, GitStatusFilter::Untracked, GitStatusFilter::Staged}) {
    auto s = ConstraintPlan::select(ScopeMode::None, nullptr, dirs, stores(), std::vector<Constraint>{git(f)});
    // The selection must be Empty itself, not a position list that happens to have no entries.
    EXPECT_TRUE(std::holds_alternative<Selection::Empty>(s.value));
  }
  auto clean = ConstraintPlan::select(ScopeMode::None, nullptr, dirs, stores(),
                                      std::vector<Constraint>{git(GitStatusFilter::Unmodified)});
  ASSERT_TRUE(std::holds_alternative<Selection::Positions>(clean.value));
  EXPECT_EQ(std::get<Selection::Positions>(clean.value).positions.size(), dirs.size());
}

TEST_F(ConstraintsTest, DirectoriesUseTheirLastComponent) {
  // Positions used below: 0 is the base, 1 is "conf.d/", 2 is "conf.d/x.rs/" and 3 is "src/".
  auto sync = build_sync({"", "conf.d/", "conf.d/x.rs/", "src/"}, {});
  PathStores st{sync->main_view(), {}};
  const auto dirs = sync->dirs->items();
  auto positions = [&](std::vector<Constraint> cs, const ResolvedScope* scope = nullptr) {
    auto s = ConstraintPlan::select(scope ? ScopeMode::Check : ScopeMode::None, scope, dirs, st, cs);
    if (auto* p = std::get_if<Selection::Positions>(&s.value)) return p->positions;
    // All and Empty also end up here as an empty list, so this helper cannot tell them apart.
    return std::vector<std::uint32_t>{};
  };
  EXPECT_EQ(positions({ext("d")}), std::vector<std::uint32_t>{});  // "conf.d/" ends with "/"
  EXPECT_EQ(positions({ext("d/")}), std::vector<std::uint32_t>{1});
  // Only the last component is searched, "x.rs/" for position 2, and case is ignored.
  EXPECT_EQ(positions({text("RS")}), std::vector<std::uint32_t>{2});
  EXPECT_EQ(positions({glob_c("**/")}), (std::vector<std::uint32_t>{0, 1, 2, 3}));  // the base is the empty path
  // Segments are looked for in the whole path, so the directory below "conf.d/" matches too.
  EXPECT_EQ(positions({seg("conf.d")}), (std::vector<std::uint32_t>{1, 2}));
  // Directories appended after the scan join through the scope's extra list.
  const auto extra = append_dir(*sync, "src/new/");
  // Must follow the append, because a resolution lists only the appended directories that exist
  // when it runs.
  auto scope = file_picker::resolve_scope(*sync, "src/");
  // `st` was made with an empty overflow view, and the appended directory's path is stored there,
  // so the view has to be set before selecting.
  st.overflow = sync->overflow_view();
  // The earlier `dirs` span still has its old length and would miss the appended directory.
  const auto all = sync->dirs->items();
  auto s = ConstraintPlan::select(ScopeMode::Check, &*scope, all, st, std::vector<Constraint>{text("new")});
  ASSERT_TRUE(std::holds_alternative<Selection::Positions>(s.value));
  EXPECT_EQ(std::get<Selection::Positions>(s.value).positions, std::vector<std::uint32_t>{extra});
}

TEST_F(ConstraintsTest, AppendedFilesUnderScopeAreChecked) {
  const auto late = append_file(*sync_, "src/late.rs", 6);
  // Has the right extension but the wrong parent, so only the scope can reject it.
  append_file(*sync_, "docs/late.rs", 3);
  auto scope = file_picker::resolve_scope(*sync_, "src/");
  // The slice starts at the tail and so holds just the two appended files, which no sorted range
  // covers.
  EXPECT_EQ(selected({ext("rs")}, &*scope, ScopeMode::Check, scope->tail_start), (Paths{"src/late.rs"}));
  EXPECT_EQ(late, scope->tail_start);
}

TEST(ConstraintsSelect, LargeSlicesSplitIntoBlocksWithTheSameResult) {
  std::vector<std::string> files;
  // Every seventh file, starting with f0, is a .ts file; the others are .rs.
  for (int i = 0; i < 30000; ++i) files.push_back("d/f" + std::to_string(i) + (i % 7 ? ".rs" : ".ts"));
  auto sync = build_sync({"d/"}, files);
  PathStores st{sync->main_view(), {}};
  const std::vector<Constraint> cs = {ext("ts"), not_(text("f1"))};
  std::vector<std::vector<std::uint32_t>> results;
  // Results are stored as three slice sizes for one thread, then the same three for four threads,
  // so entry k is compared with entry k + 3.
  for (std::size_t threads : {1u, 4u}) {
    auto pool = make_pool(threads);
    for (std::size_t n : {9999u, 10000u, 30000u}) {
      auto s = ConstraintPlan::select(ScopeMode::None, nullptr, sync->files->items().first(n), st, cs, pool.get());
      results.push_back(std::get<Selection::Positions>(s.value).positions);
    }
  }
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(results[k], results[k + 3]);
  // A .ts file sits at a multiple of 7. Position 21 qualifies, while 14 is dropped because
  // "f14.ts" contains "f1".
  for (std::uint32_t p : results[2]) EXPECT_EQ(p % 7, 0u);
}

TEST(PathPredicates, Table) {
  struct Seg {
    const char* path;
    const char* seg;
    bool expected;
  };
  // The last component is the file name and never counts as a segment, so "a/src" has none called
  // src. Segments match whole and without regard to case, a backslash separates like a slash, and
  // the empty segment exists only between two adjacent separators.
  const Seg segs[] = {
      {"src/a.rs", "src", true}, {"lib/src/b.rs", "src", true}, {"a/src", "src", false},
      {"a/srcs/b", "src", false}, {"a\\SRC\\b", "src", true},    {"a//b", "", true},
      {"a/b", "", false},        {"x/é/y", "é", true},
  };
  for (const auto& c : segs) EXPECT_EQ(path_contains_segment(c.path, c.seg), c.expected) << c.path << " " << c.seg;
  struct Fp {
    const char* path;
    const char* text;
    bool expected;
  };
  // The text must be the whole path or follow a separator: in "xé/main.rs" an x stands before the
  // match, so it fails.
  const Fp fps[] = {
      {"src/main.rs", "main.rs", true}, {"main.rs", "main.rs", true},        {"src/domain.rs", "main.rs", false},
      {"src/main.rs", "src\\main.rs", true}, {"x/é/main.rs", "é/main.rs", true}, {"xé/main.rs", "é/main.rs", false},
      {"é/main.rs", "\xA9/main.rs", false},  // a suffix must start on a character boundary
  };
  for (const auto& c : fps) EXPECT_EQ(path_matches_file_path(c.path, c.text), c.expected) << c.path << " " << c.text;
  EXPECT_TRUE(contains_ignore_ascii_case("docs/README.md", "readme"));
  // Only ASCII letters are folded, so accented capitals stay distinct from their small forms.
  EXPECT_FALSE(contains_ignore_ascii_case("É", "é"));
}
