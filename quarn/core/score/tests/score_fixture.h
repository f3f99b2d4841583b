// Test indexes for the score library: a list of relative file paths becomes a snapshot as a scan leaves
// it (every ancestor directory, files sorted by directory then name), searched with the real matcher on a
// private pool of a chosen size.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quarn/core/index/tests/index_fixture.h"
#include "quarn/core/pool/thread_pool.h"
#include "quarn/core/score/dir_search.h"
#include "quarn/core/score/file_search.h"
#include "quarn/query-parser/config.h"
#include "quarn/query-parser/parser.h"

namespace quarn_search::score::testing {

// Moves the pool out of the build result without testing it, so the thread count must be one that
// the build accepts.
inline std::unique_ptr<ThreadPool> make_pool(std::size_t threads) {
  ThreadPool::Options o;
  o.threads = threads;
  return std::move(*ThreadPool::build(std::move(o)));
}

// Items found by a search belong to the stores in `sync`: pass them to path_of of the index that
// gave them, since paths are rebuilt from its path stores.
struct TestIndex {
  std::unique_ptr<FileSync> sync;
  std::vector<std::string> dirs;

  explicit TestIndex(std::vector<std::string> files) {
    std::set<std::string> dir_set;
    for (const auto& f : files) {
      std::string d = quarn_search::testing::dir_of(f);
      dir_set.insert(d);
      // Each turn drops the trailing slash and takes the parent: "a/b/c.txt" puts "a/b/", "a/" and
      // "" into the set, which also merges directories shared by several files.
      while (!d.empty()) {
        d.pop_back();
        d = quarn_search::testing::dir_of(d);
        dir_set.insert(d);
      }
    }
    dirs.assign(dir_set.begin(), dir_set.end());
    // lower_bound finds an exact match here, because `dirs` is sorted and holds the directory of
    // each file.
    auto dir_index = [&](const std::string& f) {
      return std::lower_bound(dirs.begin(), dirs.end(), quarn_search::testing::dir_of(f)) - dirs.begin();
    };
    // Directory position is compared before the name, so "a/z.txt" precedes "a/b/c.txt" ("a/"
    // sorts before "a/b/"), while a plain string sort would swap them.
    std::sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
      const auto da = dir_index(a), db = dir_index(b);
      if (da != db) return da < db;
      return a.substr(quarn_search::testing::dir_of(a).size()) < b.substr(quarn_search::testing::dir_of(b).size());
    });
    sync = quarn_search::testing::build_sync(dirs, files);
  }

  IndexView view() const {
    return IndexView{sync->files->items(), sync->sorted_file_count, sync->dirs->items(),
                     PathStores{sync->main_view(), sync->overflow_view()}};
  }
  std::string path_of(const FileItem* f) const {
    std::string out;
    simd_path::rebuild_into(f->path, sync->view_for(*f), out);
    return out;
  }
  std::string path_of(const DirItem* d) const {
    std::string out;
    simd_path::rebuild_into(d->path, sync->view_for(*d), out);
    return out;
  }
  // Rebuilds paths one by one until one matches and returns that item mutable, so a test can alter
  // it in place after the build. An unknown path throws.
  FileItem& file(const std::string& path) {
    for (std::size_t i = 0; i < sync->files->len(); ++i)
      if (path_of(&sync->files->items()[i]) == path) return sync->files->get_mut(i);
    throw std::runtime_error("no file " + path);
  }
  DirItem& dir(const std::string& path) {
    for (std::size_t i = 0; i < sync->dirs->len(); ++i)
      if (path_of(&sync->dirs->items()[i]) == path) return sync->dirs->get_mut(i);
    throw std::runtime_error("no dir " + path);
  }
};

// A parsed query with its own storage.
struct Query {
  // Kept on the heap so that the characters stay at one address when the Query is moved. A short
  // std::string held by value would move its inline buffer, away from the text that `parsed` was
  // made from.
  std::unique_ptr<std::string> text;
  quarn_query_parser::QuarnQuery parsed;
  template <class Config = quarn_query_parser::FileSearchConfig>
  static Query parse(std::string q, Config config = {}) {
    Query out;
    out.text = std::make_unique<std::string>(std::move(q));
    out.parsed = quarn_query_parser::parser::parse_query(config, *out.text);
    return out;
  }
};

// Stores the addresses of the parsed query and the pool, so both must outlive the context; a
// temporary Query would leave `query` dangling.
inline ScoreContext context_for(const Query& q, ThreadPool& pool) {
  ScoreContext ctx;
  ctx.query = &q.parsed;
  ctx.typo_budget = typo_budget_for(q.parsed);
  ctx.pool = &pool;
  return ctx;
}

struct Row {
  std::string path;
  Score score;
};

// Relies on `items` and `scores` running in parallel: score i belongs to item i.
inline std::vector<Row> rows(const TestIndex& index, const FileSearchPage& page) {
  std::vector<Row> out;
  for (std::size_t i = 0; i < page.items.size(); ++i) out.push_back({index.path_of(page.items[i]), page.scores[i]});
  return out;
}
inline std::vector<Row> rows(const TestIndex& index, const DirSearchPage& page) {
  std::vector<Row> out;
  for (std::size_t i = 0; i < page.items.size(); ++i) out.push_back({index.path_of(page.items[i]), page.scores[i]});
  return out;
}

}  // namespace quarn_search::score::testing
