// The bigram content index over one directory: build time, index size, and for a set of queries the time
// of plan + candidate ranking and the share of files left as candidates. Compare with ripgrep on the same
// tree: bench/bigram_vs_rg.sh.
// Usage: bench_bigram_index <dir> <threads> [literal...] [-- regex...]
// Output: "build_ms <ms>", "build_cpu_ms <ms>" (processor time of the pool threads), "index_bytes_per_kb <x>", then per query "query <kind> <ms> <share> <text>".
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarn/core/bigram/bigram_filter.h"
#include "quarn/core/bigram/bigram_query.h"
#include "quarn/core/bigram/ranked_files.h"
#include "quarn/core/bigram/regex_plan.h"
#include "bench/bench_index.h"

namespace {

using namespace quarn_search;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Processor time (user and system) of the build pool's threads, which other work of the process (the git
// status refresh of the index set-up) and a loaded machine do not inflate.
double cpu_ms() {
  double ticks = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "bench-bigram") continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <dir> <threads> [literal...] [-- regex...]\n", argv[0]);
    return 2;
  }
  const std::size_t threads = std::strtoul(argv[2], nullptr, 10);
  FilePickerOptions options;
  options.base_path = argv[1];
  auto index = quarn_bench::index_directory(options);
  if (!index) return 1;
  auto& shared = index->shared;
  auto guard = shared.read();
  const IndexSnapshot& s = (*guard)->sync();
  std::vector<FileItem> files(s.files->items().begin(), s.files->items().begin() + s.base_file_count);
  ThreadPool::Options po;
  po.threads = threads ? threads : 1;
  po.thread_name = [](std::size_t) { return std::string("bench-bigram"); };
  auto pool = ThreadPool::build(std::move(po));
  if (!pool) return 1;

  const double cpu0 = cpu_ms();
  const auto t0 = Clock::now();
  auto filter = bigram::build_bigram_index(files, options.base_path, s.main_view(), **pool);
  const double build_ms = ms_since(t0);
  const double build_cpu_ms = cpu_ms() - cpu0;
  if (!filter) return 1;
  std::uint64_t text_bytes = 0;
  for (const FileItem& f : files)
    if (!f.is_binary()) text_bytes += std::min<std::uint64_t>(f.size, bigram::kMaxReadBytes);
  std::printf("files %zu text_files %zu indexed %zu dense %zu sparse %zu\n", s.files->len(), files.size(),
              filter->indexed_files(), filter->dense_columns(), filter->sparse_columns());
  std::printf("build_ms %.1f\n", build_ms);
  std::printf("build_cpu_ms %.1f\n", build_cpu_ms);
  std::printf("text_mb %.1f index_mb %.1f (skip index %.1f)\n", text_bytes / 1048576.0,
              filter->memory_bytes() / 1048576.0, filter->skip_index()->memory_bytes() / 1048576.0);
  std::printf("index_bytes_per_kb %.3f\n", filter->memory_bytes() / (text_bytes / 1024.0));
  // One digest of what queries see (which ids have a column and each column's files, main and skip), to
  // compare two builds of the same tree.
  std::uint64_t digest = 1469598103934665603ull;
  auto mix = [&](std::uint64_t v) { digest = (digest ^ v) * 1099511628211ull; };
  for (const bigram::BigramFilter* f : std::initializer_list<const bigram::BigramFilter*>{&*filter, filter->skip_index()}) {
    for (std::size_t id = 0; id < bigram::kBigramIds; ++id) {
      mix(f->lookup(static_cast<std::uint16_t>(id)) == bigram::kNoColumn);
      for (std::uint64_t w : f->column_files(static_cast<std::uint16_t>(id))) mix(w);
      mix(f->is_rare(static_cast<std::uint16_t>(id)));
    }
  }
  std::printf("digest %016llx\n", static_cast<unsigned long long>(digest));

  GrepSearchOptions grep;
  grep.max_file_size = 10485760;
  grep.page_size = 50;
  bool regex = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      regex = true;
      continue;
    }
    const std::string text = argv[i];
    constexpr int kReps = 20;
    std::size_t total = 0;
    const auto q0 = Clock::now();
    for (int k = 0; k < kReps; ++k) {
      std::optional<bigram::Bitset> bits;
      if (regex) {
        if (auto plan = bigram::plan_for_regex(text)) bits = plan->evaluate(*filter);
      } else {
        bits = bigram::candidates_for_literals(&*filter, nullptr, std::vector<std::string_view>{text});
      }
      std::span<const FileItem> all = s.files->items();
      bigram::RankedFiles ranked = bigram::RankedFiles::make(
          {all, all.size(), {}, nullptr, bits ? &*bits : nullptr, bigram::covered_count(&*filter, nullptr, all.size()),
           &grep, PathStores{s.main_view(), s.overflow_view()}, nullptr});
      ranked.batch(0, std::min<std::size_t>(ranked.count(), 64));
      total = ranked.total();
    }
    const double per_query = ms_since(q0) / kReps;
    std::printf("query %s %.3f %.4f %s\n", regex ? "regex" : "literal", per_query,
                static_cast<double>(total) / static_cast<double>(s.live_file_count), text.c_str());
  }
  return 0;
}
