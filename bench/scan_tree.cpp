// Indexes one directory the way the service does (picker construction to "scan ended", content indexing
// off) and prints the file count. Indexing runs on the search pool, whose size follows the processors the
// process may use, so `taskset` sets the thread count. Compare with fdfind and git ls-files on the same
// tree: bench/scan_vs_fd.sh.
// Usage: bench_scan_tree <dir>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "quarn/core/log/logger.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/scan.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/core/pool/parallelism.h"

namespace {

using namespace quarn_search;

// The real jobs; reports when the post-scan job has sent "scan ended".
class Jobs final : public ScanJobs {
 public:
  void queue_scan(ScanJob job) override {
    parallelism::background_pool().spawn(
        [job = std::move(job)]() mutable { file_picker::background_scan_job(std::move(job)); });
  }
  void spawn_post_scan(PostScanJob job) override {
    parallelism::background_pool().spawn([this, job = std::move(job)]() mutable {
      scan::post_scan_job(std::move(job));
      std::lock_guard l(mu);
      ended = true;
      cv.notify_all();
    });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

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
  auto jobs = std::make_shared<Jobs>();
  WriterEnv env = default_writer_env();
  env.jobs = jobs;
  auto shared = SharedFilePicker::make(env);
  FilePickerOptions options;
  options.base_path = argv[1];
  options.mode = PickerMode::Ai;
  if (auto r = FilePicker::new_with_shared_state_and_ignore_options(shared, {}, options, {}); !r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  {
    std::unique_lock l(jobs->mu);
    jobs->cv.wait(l, [&] { return jobs->ended; });
  }
  auto guard = shared.read();
  const IndexSnapshot& s = (*guard)->sync();
  std::printf("%zu files, %zu directories, %zu search threads, path store %.2f MB\n", s.live_file_count,
              s.live_dir_count, parallelism::search_pool().thread_count(),
              (4.0 * s.path_store->id_count() + 16.0 * s.path_store->chunk_count()) / 1048576.0);
  return 0;
}
