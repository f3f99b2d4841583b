// A scanned index over a scratch tree for change-intake tests: the real writer and scan jobs, optionally
// the real watcher, and comparisons of the index's live entries with the disk.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "quarn/core/picker/tests/picker_harness.h"
#include "quarn/core/live/background_watcher.h"
#include "quarn/core/live/reconcile.h"

namespace quarn_search::testing {

namespace fs = std::filesystem;

struct FileState {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};
using FileStates = std::map<std::string, FileState>;

inline std::string render(const FileStates& s) {
  std::string out;
  for (const auto& [p, st] : s) out += p + " " + std::to_string(st.size) + " " + std::to_string(st.modified) + "\n";
  return out;
}

// What differs between the index and the disk, one line per path.
inline std::string difference(const FileStates& index, const FileStates& disk) {
  std::string out;
  for (const auto& [p, st] : index) {
    auto it = disk.find(p);
    if (it == disk.end()) out += "only indexed: " + p + "\n";
    else if (!(it->second == st))
      out += "differs: " + p + " index " + std::to_string(st.size) + "@" + std::to_string(st.modified) + " disk " +
             std::to_string(it->second.size) + "@" + std::to_string(it->second.modified) + "\n";
  }
  for (const auto& [p, st] : disk)
    if (!index.count(p)) out += "only on disk: " + p + "\n";
  return out;
}

// Regular files below `base` as a walk outside a repository lists them (hidden entries skipped), by
// relative path.
inline FileStates on_disk(const fs::path& base) {
  FileStates out;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().starts_with(".")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->is_symlink()) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    out[fs::relative(it->path(), base).string()] = {static_cast<std::uint64_t>(st.st_size),
                                                    static_cast<std::uint64_t>(st.st_mtim.tv_sec)};
  }
  return out;
}

struct LiveCounts {
  std::size_t files = 0, dirs = 0, live_files = 0, live_dirs = 0;
};

inline FileStates indexed(const SharedFilePicker& shared, LiveCounts* counts = nullptr) {
  FileStates out;
  auto guard = shared.read();
  if (!guard || !*guard) return out;
  const IndexSnapshot& s = (*guard)->sync();
  std::string path;
  LiveCounts c;
  for (const FileItem& f : s.files->items()) {
    if (f.is_deleted()) continue;
    ++c.files;
    simd_path::rebuild_into(f.path, s.view_for(f), path);
    out[path] = {f.size, f.modified};
  }
  for (const DirItem& d : s.dirs->items()) c.dirs += !d.is_deleted();
  c.live_files = s.live_file_count;
  c.live_dirs = s.live_dir_count;
  if (counts) *counts = c;
  return out;
}

class LiveIndex {
 public:
  // `watch`: the real watcher feeds the writer; otherwise tests hand batches to the intake themselves.
  explicit LiveIndex(const fs::path& base, bool watch, std::optional<std::chrono::nanoseconds> interval = {},
                     PickerMode mode = PickerMode::Editor, FrecencyHandle frecency = {}) {
    env = recording_env(jobs);
    env.intake = live::make_change_intake();
    if (watch) {
      env.start_watcher = [](WatcherStart s) {
        live::WatcherHooks hooks = live::default_hooks(s);
        return live::start_background_watcher(std::move(s), std::move(hooks));
      };
    }
    shared.emplace(SharedFilePicker::make(env));
    FilePickerOptions o;
    o.base_path = base.string();
    o.watch = watch;
    o.rescan_interval = interval;
    o.mode = mode;
    EXPECT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(*shared, frecency, o, {}));
    jobs->wait_post_scans(1);
    flush_writer(*shared);
  }

  // Waits until the index lists what the disk holds (and its live counts agree with its entries).
  bool converges(const fs::path& base, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      LiveCounts c;
      const FileStates got = indexed(*shared, &c);
      const FileStates want = on_disk(base);
      if (got == want && c.files == c.live_files && c.dirs == c.live_dirs) return true;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << difference(got, want) << "counts " << c.files << "/" << c.live_files << " " << c.dirs << "/"
                      << c.live_dirs;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a bounded poll, not a fixed wait
    }
  }

  std::shared_ptr<RecordingJobs> jobs = std::make_shared<RecordingJobs>();
  WriterEnv env;
  std::optional<SharedFilePicker> shared;
};

}  // namespace quarn_search::testing
