// A shared picker whose writer runs the real scan jobs and reports each finished job, so tests can wait
// for "the walk result was sent" and "the post-scan job sent scan ended" instead of sleeping.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/testing/temp_tree.h"
#include "quarn/core/git/tests/git_commands.h"
#include "quarn/core/picker/scan.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/core/pool/parallelism.h"

namespace quarn_search::testing {

class RecordingJobs final : public ScanJobs, public std::enable_shared_from_this<RecordingJobs> {
 public:
  void queue_scan(ScanJob job) override {
    parallelism::background_pool().spawn([self = shared_from_this(), job = std::move(job)]() mutable {
      file_picker::background_scan_job(std::move(job));
      self->bump(self->walks_);
    });
  }
  void spawn_post_scan(PostScanJob job) override {
    parallelism::background_pool().spawn([self = shared_from_this(), job = std::move(job)]() mutable {
      scan::post_scan_job(std::move(job));
      self->bump(self->post_scans_);
    });
  }
  // Waits until `n` post-scan jobs have finished (their scan-ended message is queued).
  void wait_post_scans(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return post_scans_ >= n; });
  }
  void wait_walks(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return walks_ >= n; });
  }
  int walks() {
    std::lock_guard l(mu_);
    return walks_;
  }

 private:
  void bump(int& counter) {
    std::lock_guard l(mu_);
    ++counter;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int walks_ = 0;
  int post_scans_ = 0;
};

inline WriterEnv recording_env(std::shared_ptr<RecordingJobs> jobs) {
  WriterEnv env = default_writer_env();
  env.jobs = std::move(jobs);
  return env;
}

// Git's user and system configuration out of the way, HOME inside the scratch tree.
inline void isolate_git(const common::testing::TempTree& t) {
  ::setenv("HOME", t.dir("home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
}

// The relative paths of the live files of the installed picker.
inline std::vector<std::string> indexed_files(const SharedFilePicker& shared) {
  std::vector<std::string> out;
  auto guard = shared.read();
  if (!guard || !*guard) return out;
  const IndexSnapshot& s = (*guard)->sync();
  std::string path;
  for (const FileItem& f : s.files->items()) {
    if (f.is_deleted()) continue;
    simd_path::rebuild_into(f.path, s.view_for(f), path);
    out.push_back(path);
  }
  return out;
}

}  // namespace quarn_search::testing

namespace quarn_search::testing {

// Returns once the writer has handled every command queued before this call: a rescan request for no
// picker is answered (false) in queue order and changes nothing.
inline void flush_writer(const SharedFilePicker& shared) {
  auto [tx, rx] = picker::writer::oneshot<bool>();
  picker::writer::RescanRequest req;
  req.reply = std::move(tx);
  req.generation = 0;
  if (IndexWriter::send(shared.inner(), IndexCommand(std::move(req)))) rx.wait();
}

}  // namespace quarn_search::testing
