// File and directory search on a warm index: the paths of a list file (one per line) become an in-memory
// index as a scan leaves it (every ancestor directory, files sorted by directory then name), then each query
// runs `score::fuzzy_match_and_score_files` (or, with --dirs, `fuzzy_match_and_score_dirs`) for one page of 50
// on a pool of N threads, R times after two warm-up runs. For comparison the same queries also run the
// matcher alone (the first matching pass over every path, no scoring, sorting or paging).
//
// Prints one line per query: query, matches, mean ms of the matcher alone, mean ms of the whole search.
// Usage: bench_search_files [--threads N] [--runs R] [--dirs] FILE QUERY...
// A measuring tool for bench/search_vs_fzf.sh, not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn/core/index/file_sync.h"
#include "quarn/core/index/path_utils.h"
#include "quarn/core/score/dir_search.h"
#include "quarn/core/score/file_search.h"
#include "quarn/core/score/match_parts.h"
#include "quarn/core/score/segments.h"
#include "quarn/query-parser/config.h"
#include "quarn/query-parser/parser.h"

using namespace quarn_search;

namespace {

using Clock = std::chrono::steady_clock;

// The slash stays on the result, so "src/a.cpp" gives "src/" and a path without a slash gives the
// empty string, which stands for the root. The length of the result is therefore also the offset
// of the file name.
std::string dir_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::unique_ptr<FileSync> build_index(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> paths;
  // Blank lines and lines of kMaxPathBytes or more are skipped. A list that cannot be opened
  // yields no lines and so an empty index.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.size() < kMaxPathBytes) paths.push_back(std::move(line));
  std::vector<std::string> dirs;
  {
    std::unordered_map<std::string, bool> seen;
    for (const auto& p : paths) {
      // Climbs from the file's directory to the root: "a/b/c.cpp" adds "a/b/", "a/" and "". The
      // slash is cut off before each step, or dir_of would return the same directory again. A
      // directory already seen ends the climb because its ancestors went in with it, and the empty
      // root must end it before `d.size() - 1` wraps around.
      for (std::string d = dir_of(p);; d = dir_of(std::string_view(d).substr(0, d.size() - 1))) {
        if (!seen.emplace(d, true).second) break;
        dirs.push_back(d);
        if (d.empty()) break;
      }
    }
    // The sorted position of a directory becomes its number, which the files store as parent_dir.
    std::sort(dirs.begin(), dirs.end());
  }
  std::unordered_map<std::string, std::uint32_t> dir_index;
  for (std::size_t i = 0; i < dirs.size(); ++i) dir_index.emplace(dirs[i], static_cast<std::uint32_t>(i));
  std::vector<std::pair<std::uint32_t, std::string>> keyed;
  keyed.reserve(paths.size());
  // std::move is only a cast here: the string leaves `p` inside emplace_back, after dir_of(p) has
  // been evaluated.
  for (auto& p : paths) keyed.emplace_back(dir_index.at(dir_of(p)), std::move(p));
  // Pairs compare by directory number, then by path. Paths in one directory share their prefix, so
  // this is file name order, and it brings repeated lines together for std::unique to remove.
  std::sort(keyed.begin(), keyed.end());
  keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());

  auto sync = std::make_unique<FileSync>();
  auto store = ChunkedPathStore::with_capacity(dirs.size() + keyed.size());
  std::vector<DirItem> dir_items;
  // Directories must be pushed in the order of `dirs`, since the parent_dir numbers are positions
  // in that list.
  for (const auto& d : dirs) path_utils::push_dir_path(dir_items, store, d);
  std::vector<FileItem> files;
  files.reserve(keyed.size());
  for (const auto& [dir, p] : keyed) {
    FileItem f;
    f.parent_dir = dir;
    // Read before intern adds this path, so that the offset marks where its own chunks begin.
    f.path.chunk_offset = static_cast<std::uint32_t>(store.id_count());
    store.intern(p);
    f.path.len = static_cast<std::uint16_t>(p.size());
    // For "src/a.cpp" this is 4, the position of "a.cpp".
    f.path.name_start = static_cast<std::uint16_t>(dir_of(p).size());
    files.push_back(std::move(f));
  }
  // The counts are taken before the vectors are moved away below. They are all equal per kind: the
  // whole index is base, sorted and live.
  sync->base_dir_count = sync->live_dir_count = dir_items.size();
  sync->base_file_count = sync->sorted_file_count = sync->live_file_count = files.size();
  sync->files = StableBuf<FileItem>::from_vec(std::move(files));
  sync->dirs = StableBuf<DirItem>::from_vec(std::move(dir_items));
  sync->path_store = std::make_shared<const ChunkedPathStore>(std::move(store).finish());
  return sync;
}

// The clock is read once around the whole loop, not per call, so its own cost hardly weighs on
// short searches. `runs` is the divisor and must be at least 1.
template <class F>
double mean_ms(int runs, F&& f) {
  f();
  f();
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t threads = 1;
  int runs = 10;
  bool dirs_mode = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but comes last fails these tests and is kept as a plain
    // argument. Options may stand before, between or after the file and the queries.
    if (a == "--threads" && i + 1 < argc) threads = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--dirs") dirs_mode = true;
    else rest.push_back(a);
  }
  if (rest.size() < 2) {
    std::fprintf(stderr, "usage: bench_search_files [--threads N] [--runs R] [--dirs] FILE QUERY...\n");
    return 2;
  }
  // Built once, before any timing, and kept until main returns because the view below is made from
  // its tables.
  const auto sync = build_index(rest[0]);
  ThreadPool::Options po;
  po.threads = std::max<std::size_t>(threads, 1);
  auto pool = std::move(*ThreadPool::build(std::move(po)));
  const score::IndexView view{sync->files->items(), sync->sorted_file_count, sync->dirs->items(),
                              PathStores{sync->main_view(), sync->overflow_view()}};
  // Goes to standard error so that standard output holds nothing but the result lines.
  std::fprintf(stderr, "index: %zu files, %zu directories, threads %zu\n", view.files.size(), view.dirs.size(),
               threads);

  for (std::size_t q = 1; q < rest.size(); ++q) {
    const std::string text = rest[q];
    const quarn_query_parser::QuarnQuery query =
        dirs_mode ? quarn_query_parser::parser::parse_query(quarn_query_parser::DirSearchConfig{}, text)
                  : quarn_query_parser::parser::parse_query(quarn_query_parser::FileSearchConfig{}, text);
    score::ScoreContext ctx;
    // The context holds plain pointers to the query and the pool, so both must outlive it.
    ctx.query = &query;
    ctx.pool = pool.get();
    ctx.thread_limit = threads;
    ctx.typo_budget = score::typo_budget_for(query);
    ctx.pagination = {0, 50};
    ctx.exclude_frecency = true;

    // Parts and matcher settings come from the same query and typo budget as the whole search,
    // which keeps the two timings comparable.
    const auto parts = score::usable_parts(query.fuzzy_query);
    const auto config = score::search_matcher_config(query.fuzzy_query.texts(), ctx.typo_budget);
    std::size_t matched = 0;
    double matcher_ms, search_ms;
    if (dirs_mode) {
      // An identity list: candidate c is directory c, so no directory is left out.
      std::vector<std::uint32_t> all;
      for (std::uint32_t i = 0; i < view.dirs.size(); ++i) all.push_back(i);
      matcher_ms = mean_ms(runs, [&] {
        auto fetch = [&](std::size_t c, std::span<char, kMaxPathBytes> buf) -> std::optional<std::string_view> {
          // The path is rebuilt in the caller's buffer and the view is then shortened by the final
          // slash, so "src/" is matched as "src". The root's path may be empty, hence the test
          // before back().
          std::string_view p = simd_path::rebuild(view.dirs[all[c]].path, view.stores.main, buf);
          if (!p.empty() && p.back() == '/') p.remove_suffix(1);
          return p;
        };
        matched = score::match_fuzzy_parts(*pool, threads, parts, config, all.size(), fetch).size();
      });
      // Overwrites the matcher's count, so the number printed is the total reported by the whole
      // search. The file branch does the same.
      search_ms = mean_ms(runs, [&] { matched = score::fuzzy_match_and_score_dirs(view.dirs, view.stores, nullptr, ctx).total_matched; });
    } else {
      // Worked out once, outside the timed call, so the matcher's time leaves out the cost of
      // applying the constraints.
      const auto segments = score::file_segments(view, nullptr, query.constraints, *pool);
      matcher_ms = mean_ms(runs, [&] {
        // Each segment is matched on its own and the counts are added up. `w` counts within a
        // segment, and file_at turns it into an index into view.files.
        std::size_t n = 0;
        for (const auto& seg : segments) {
          auto fetch = [&](std::size_t w, std::span<char, kMaxPathBytes> buf) {
            return score::file_haystack(view.files[seg.file_at(w)], view.stores, 0, buf);
          };
          n += score::match_fuzzy_parts(*pool, threads, parts, config, seg.working_count(), fetch).size();
        }
        matched = n;
      });
      search_ms = mean_ms(runs, [&] { matched = score::fuzzy_match_and_score_files(view, nullptr, ctx).total_matched; });
    }
    std::printf("%s\t%zu\t%.3f\t%.3f\n", text.c_str(), matched, matcher_ms, search_ms);
    // Flushed per query, so a reader at the end of a pipe sees each result as soon as it is ready.
    std::fflush(stdout);
  }
  return 0;
}
