// Content grep on a warm index: scans a directory with content indexing on (the picker's own post-scan
// build), then runs each query as an unpaged, unlimited, case-sensitive search through the grep driver on a
// pool of N threads, R times after one warm-up run. For comparison with rg and git grep: bench/grep_vs_rg_git.sh.
//
// Usage: bench_grep_driver <dir> <threads> <runs> [--lines OUT_DIR] [--files OUT] QUERY...
//   QUERY is "literal:TEXT" or "regex:TEXT".
// Prints per query: "query <kind> <matched lines> <files searched> <candidates> <mean ms> <text>".
// --lines writes each query's "path:line" set to OUT_DIR/<n>.txt (sorted); --files writes the indexed text
// files (one relative path a line) that a reference search should be restricted to.
// A measuring tool, not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_index.h"
#include "quarn/core/grep/driver/grep_driver.h"
#include "quarn/query-parser/query.h"

namespace {

using namespace quarn_search;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <dir> <threads> <runs> [--lines DIR] [--files OUT] QUERY...\n", argv[0]);
    return 2;
  }
  const std::size_t threads = std::strtoul(argv[2], nullptr, 10);
  const int runs = std::max(1, std::atoi(argv[3]));
  std::string lines_dir, files_out;
  std::vector<std::string> queries;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lines") == 0 && i + 1 < argc) {
      lines_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      files_out = argv[++i];
    } else {
      queries.push_back(argv[i]);
    }
  }

  FilePickerOptions options;
  options.base_path = argv[1];
  options.content_indexing = true;
  auto index = quarn_bench::index_directory(options);
  if (!index) return 1;
  auto& shared = index->shared;

  ThreadPool::Options po;
  po.threads = threads ? threads : 1;
  po.thread_name = [](std::size_t) { return std::string("bench-grep"); };
  auto pool = ThreadPool::build(std::move(po));
  if (!pool) return 1;

  auto guard = shared.read();
  const FilePicker& picker = **guard;
  const IndexSnapshot& s = picker.sync();
  grep::driver::SearchInputs in;
  in.files = s.files->items();
  in.total_files = s.live_file_count;
  in.stores = PathStores{s.main_view(), s.overflow_view()};
  in.base_path = picker.base_path();
  in.cache_budget = picker.cache_budget().get();
  in.filter = bigram::bigram_filter_of(s.bigram);
  in.overlay = bigram::bigram_overlay_of(s.overlay);
  in.pool = &**pool;
  if (!in.filter) std::fprintf(stderr, "no content index\n");

  std::string path;
  if (!files_out.empty()) {
    std::ofstream out(files_out);
    for (const FileItem& f : in.files) {
      if (f.is_deleted() || f.is_binary() || f.size == 0) continue;
      simd_path::rebuild_into(f.path, s.view_for(f), path);
      out << path << "\n";
    }
  }

  GrepSearchOptions o;
  o.max_file_size = in.cache_budget->limits.max_file_size;
  o.page_size = static_cast<std::size_t>(-1);
  o.case_override = 1;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const std::string& spec = queries[q];
    const bool regex = spec.rfind("regex:", 0) == 0;
    const std::string text = spec.substr(spec.find(':') + 1);
    o.mode = regex ? GrepMode::Regex : GrepMode::PlainText;
    quarn_query_parser::QuarnQuery query;
    query.raw_query = text;
    query.fuzzy_query.value = quarn_query_parser::FuzzyQuery::Text{text};
    GrepResult r = grep::driver::grep_search_parsed(in, query, o);  // warm-up
    const auto t0 = Clock::now();
    for (int k = 0; k < runs; ++k) r = grep::driver::grep_search_parsed(in, query, o);
    const double ms = ms_since(t0) / runs;
    std::printf("query %s %zu %zu %zu %.3f %s\n", regex ? "regex" : "literal", r.matches.size(),
                r.total_files_searched, r.filtered_file_count, ms, text.c_str());
    std::fflush(stdout);
    if (!lines_dir.empty()) {
      std::vector<std::string> rows;
      for (const GrepMatch& m : r.matches) {
        simd_path::rebuild_into(r.files[m.index]->path, s.view_for(*r.files[m.index]), path);
        rows.push_back(path + ":" + std::to_string(m.line_number));
      }
      std::sort(rows.begin(), rows.end());
      std::ofstream out(lines_dir + "/" + std::to_string(q) + ".txt");
      for (const std::string& row : rows) out << row << "\n";
    }
  }
  return 0;
}
