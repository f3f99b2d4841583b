#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/core/index/scope.h"
#include "index_fixture.h"

using namespace quarn_search;
using namespace quarn_search::testing;

namespace {

// Directories sorted by bytes; files per run sorted by (directory, name).
std::unique_ptr<FileSync> sample() {
  return build_sync({"", "docs/", "src/", "src/ui/", "srcx/"},
                    {
                        // first run (text files)
                        "README.md", "docs/a.md", "src/main.rs", "src/ui/button.rs", "src/ui/list.rs", "srcx/z.rs",
                        // second run (other files)
                        "logo.png", "src/icon.png", "src/ui/bg.png",
                    },
                    6);
}

std::vector<std::string> table_paths(const ScopeTable& t) {
  std::vector<std::string> out;
  for (const auto& e : t.entries) {
    std::string s;
    simd_path::rebuild_into(e, t.store.view(), s);
    out.push_back(s);
  }
  return out;
}

}  // namespace

TEST(Scope, EmptyPrefixIsTheWholeIndex) {
  auto sync = sample();
  EXPECT_FALSE(file_picker::resolve_scope(*sync, "").has_value());
}

TEST(Scope, RangesAndCounts) {
  auto sync = sample();
  struct Case {
    const char* prefix;
    std::uint32_t dir_start, dir_end;
    std::size_t file_start, file_end, second_start, second_end, live;
  };
  const Case cases[] = {
      {"src/", 2, 4, 2, 5, 7, 9, 5},
      {"src/ui/", 3, 4, 3, 5, 8, 9, 3},
      {"src", 2, 5, 2, 6, 7, 9, 6},  // without the trailing "/" srcx/ matches too
      {"docs/", 1, 2, 1, 2, 7, 7, 1},
      {"nope/", 2, 2, 2, 2, 7, 7, 0},
      {"a/", 1, 1, 1, 1, 7, 7, 0},
  };
  for (const auto& c : cases) {
    auto r = file_picker::resolve_scope(*sync, c.prefix);
    ASSERT_TRUE(r.has_value());
    const auto& b = *r->base;
    EXPECT_EQ(b.dir_start, c.dir_start) << c.prefix;
    EXPECT_EQ(b.dir_end, c.dir_end) << c.prefix;
    EXPECT_EQ(b.file_start, c.file_start) << c.prefix;
    EXPECT_EQ(b.file_end, c.file_end) << c.prefix;
    EXPECT_EQ(b.second_start, c.second_start) << c.prefix;
    EXPECT_EQ(b.second_end, c.second_end) << c.prefix;
    EXPECT_EQ(r->tail_start, 9u);
    EXPECT_EQ(file_picker::count_in_scope(*r, sync->files->items()), c.live) << c.prefix;
  }
}

TEST(Scope, AppendsAndDeletions) {
  auto sync = sample();
  // A deleted file inside the ranges is not counted.
  mark_deleted(*sync, 3);  // src/ui/button.rs
  auto r = file_picker::resolve_scope(*sync, "src/");
  EXPECT_EQ(file_picker::count_in_scope(*r, sync->files->items()), 4u);

  // A directory created after the scan joins the scope; files appended into scope directories count.
  const auto newdir = append_dir(*sync, "src/new/");
  append_file(*sync, "src/new/n.rs", newdir);
  append_file(*sync, "src/late.rs", 2);
  append_file(*sync, "docs/late.md", 1);
  r = file_picker::resolve_scope(*sync, "src/");
  EXPECT_EQ(r->extra_dirs, std::vector<std::uint32_t>{newdir});
  EXPECT_EQ(file_picker::count_in_scope(*r, sync->files->items()), 6u);

  // Several extra directories use the binary-search form; a deleted appended directory is still listed.
  const auto second = append_dir(*sync, "src/other/");
  sync->dirs->get_mut(second).flags.fetch_or(dir_flags::kDeleted);
  append_file(*sync, "src/other/o.rs", second);
  r = file_picker::resolve_scope(*sync, "src/");
  EXPECT_EQ(r->extra_dirs, (std::vector<std::uint32_t>{newdir, second}));
  EXPECT_EQ(file_picker::count_in_scope(*r, sync->files->items()), 7u);
  EXPECT_TRUE(r->contains_dir(second));
  EXPECT_FALSE(r->contains_dir(1));
}

TEST(Scope, CacheKeepsTheEightMostRecent) {
  auto sync = sample();
  std::vector<std::string> prefixes;
  for (char c = '0'; c <= '8'; ++c) prefixes.push_back(std::string{'p', c, '/'});
  for (const auto& p : prefixes) file_picker::resolve_scope(*sync, p);
  auto cached = [&] {
    std::vector<std::string> out;
    for (const auto& e : sync->scope_cache.entries) out.push_back(e->prefix);
    return out;
  };
  EXPECT_EQ(cached(), std::vector<std::string>(prefixes.begin() + 1, prefixes.end()));

  // A hit moves the entry to the end without rebuilding it, but extra directories are recomputed.
  auto first = file_picker::resolve_scope(*sync, "p3/");
  EXPECT_EQ(cached().back(), "p3/");
  const auto d = append_dir(*sync, "p3/x/");
  auto again = file_picker::resolve_scope(*sync, "p3/");
  EXPECT_EQ(again->base.get(), first->base.get());
  EXPECT_EQ(again->extra_dirs, std::vector<std::uint32_t>{d});

  // The first prefix was evicted: resolving it rebuilds it and evicts the least recently used (p1/).
  file_picker::resolve_scope(*sync, "p0/");
  const auto now = cached();
  EXPECT_EQ(now.size(), 8u);
  EXPECT_EQ(now.back(), "p0/");
  EXPECT_EQ(std::find(now.begin(), now.end(), "p1/"), now.end());
}

TEST(Scope, TablesHoldPrefixFreePaths) {
  auto sync = sample();
  auto r = file_picker::resolve_scope(*sync, "src/");
  const auto& dt = r->base->dir_table(*r, sync->dirs->items(), sync->main_view());
  EXPECT_EQ(table_paths(dt), (std::vector<std::string>{"", "ui/"}));
  EXPECT_EQ(dt.entries[1].name_start, dt.entries[1].len);
  const auto& ft = r->base->file_table(*r, sync->files->items(), sync->main_view());
  EXPECT_EQ(table_paths(ft), (std::vector<std::string>{"main.rs", "ui/button.rs", "ui/list.rs", "icon.png", "ui/bg.png"}));
  EXPECT_EQ(ft.entries[1].name_start, 3);  // "ui/" of "ui/button.rs"
  // Built once: a second request returns the same table.
  EXPECT_EQ(&r->base->file_table(*r, sync->files->items(), sync->main_view()), &ft);
}
