// Indexes one directory the way the service does (picker construction to "scan ended", content indexing
// off) and prints the file count. Indexing runs on the search pool, whose size follows the processors the
// process may use, so `taskset` sets the thread count. Compare with fdfind and git ls-files on the same
// tree: bench/scan_vs_fd.sh.
// Usage: bench_scan_tree <dir>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_index.h"
#include "quarn/core/log/logger.h"

namespace {

using namespace quarn_search;

// Log lines to standard error (QUARN_LOG=info shows the scan's own timing line).
class StderrSink final : public log::LineSink {
 public:
  void write_line(std::string line) override { std::fprintf(stderr, "%s\n", line.c_str()); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  if (const char* directives = std::getenv("QUARN_LOG")) {
    if (auto filter = log::EnvFilter::from_directives(directives)) {
      log::install_subscriber(std::move(*filter), std::make_shared<StderrSink>());
    }
  }
  parallelism::set_full_parallel_indexing(true);
  FilePickerOptions options;
  options.base_path = argv[1];
  options.mode = PickerMode::Ai;
  auto index = quarn_bench::index_directory(options);
  if (!index) return 1;
  auto& shared = index->shared;
  auto guard = shared.read();
  const IndexSnapshot& s = (*guard)->sync();
  std::printf("%zu files, %zu directories, %zu search threads, path store %.2f MB\n", s.live_file_count,
              s.live_dir_count, parallelism::search_pool().thread_count(),
              (4.0 * s.path_store->id_count() + 16.0 * s.path_store->chunk_count()) / 1048576.0);
  return 0;
}
