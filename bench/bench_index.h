// The index set-up the benchmark programs share: a picker over one directory built with the real scan and
// post-scan jobs on the background pool, returned once the scan has ended (and, with content indexing,
// once the content index is installed). Header only; bench/CMakeLists.txt builds one program per .cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quarn/core/bigram/content_indexer.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/scan.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/core/pool/parallelism.h"

namespace quarn_bench {

// The real scan jobs; counts the scans whose post-scan job has sent "scan ended".
class ScanEndJobs final : public quarn_search::ScanJobs {
 public:
  void queue_scan(quarn_search::ScanJob job) override {
    quarn_search::parallelism::background_pool().spawn(
        [job = std::move(job)]() mutable { quarn_search::file_picker::background_scan_job(std::move(job)); });
  }
  void spawn_post_scan(quarn_search::PostScanJob job) override {
    quarn_search::parallelism::background_pool().spawn([this, job = std::move(job)]() mutable {
      quarn_search::scan::post_scan_job(std::move(job));
      std::lock_guard l(mu_);
      ++ended_;
      cv_.notify_all();
    });
  }
  // Waits until `count` scans have ended since the picker was made.
  void wait_scans_ended(std::size_t count = 1) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ended_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t ended_ = 0;
};

struct BenchIndex {
  quarn_search::SharedFilePicker shared;
  std::shared_ptr<ScanEndJobs> jobs;
};

// Indexes `options.base_path` and waits for the end of the scan; the writer's watching layer and change
// intake are the process's (installed before the call, if at all). With `options.content_indexing` the
// content indexer is installed first and the call also waits (up to a minute) for the content index.
// Prints the error and gives nothing when the picker cannot be made.
inline std::optional<BenchIndex> index_directory(const quarn_search::FilePickerOptions& options) {
  using namespace quarn_search;
  if (options.content_indexing) bigram::install_content_indexer();
  auto jobs = std::make_shared<ScanEndJobs>();
  WriterEnv env = default_writer_env();
  env.jobs = jobs;
  auto shared = SharedFilePicker::make(env);
  if (auto r = FilePicker::new_with_shared_state_and_ignore_options(shared, {}, options, {}); !r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return std::nullopt;
  }
  jobs->wait_scans_ended(1);
  // The post-scan job hands the content index to the writer, which installs it a moment later.
  for (int k = 0; options.content_indexing && k < 6000; ++k) {
    {
      auto guard = shared.read();
      if (bigram::bigram_filter_of((*guard)->sync().bigram)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return BenchIndex{std::move(shared), std::move(jobs)};
}

}  // namespace quarn_bench
