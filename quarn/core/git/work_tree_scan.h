// Listing a work tree and the lstat of every name in it, on several threads, started before the index is
// read so that the work runs while libgit2 parses it.
//
// Every folder below `root` is listed (the work tree's own ".git" left out) until `limit` is called; from
// then on a folder is entered only when the limit says so (the index's folders: an untracked folder is
// handed to libgit2 whole, not listed here). Names that are not directories are looked at with lstat
// relative to their folder's descriptor; directories are reported without a stat.
//
// Thread-safety: the owner calls `limit` and `finish` on one thread; the scan's own threads call the
// limit's predicate and `files`, which must be safe to call from several threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"

namespace quarn_search::git {

// What the lstat of a file tells of whether it changed (kept small: there is one per file of the tree).
struct ScannedStat {
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  platform::fs::Timestamp mtime, ctime;
  std::uint32_t mode = 0;  // type and permission bits
  std::uint32_t uid = 0, gid = 0;
  bool complete = false;  // the file system gave every field above
};

struct ScannedName {
  enum class Kind : unsigned char {
    file,        // not a directory: `st` holds its lstat
    folder,      // a directory (entered unless the limit said no)
    unreadable,  // could not be looked at
  };
  std::string name;
  Kind kind = Kind::file;
  bool matched = false;  // free for the caller
  ScannedStat st;
};

// One listed folder: its names sorted bytewise, as the index orders the paths of one folder.
struct ScannedFolder {
  std::string path;  // relative to the work tree ("" for its root)
  std::vector<ScannedName> names;
  bool failed = false;  // could not be listed (wholly): `names` may lack some
};

class WorkTreeScan {
 public:
  // Folders the scan may enter once `limit` was called: called with a path relative to the work tree.
  using Enter = std::function<bool(std::string_view folder)>;

  // Starts listing folder `root` ("" for the whole work tree) of `work_tree` on up to `threads` threads of
  // its own (none: all of it runs in `finish`).
  WorkTreeScan(std::filesystem::path work_tree, std::string root, platform::fs::FileSystem& files, std::size_t threads);
  // Stops the scan's threads (what they were doing is dropped) and joins them.
  ~WorkTreeScan();
  WorkTreeScan(const WorkTreeScan&) = delete;
  WorkTreeScan& operator=(const WorkTreeScan&) = delete;

  // From now on only folders `enter` accepts are entered; `enter` must live until `finish` returns.
  void limit(const Enter& enter);
  // Lists on this thread too until every folder is done, then hands out the folders listed (in no order);
  // nothing when `root` is not a directory that can be listed. Called once.
  std::optional<std::vector<ScannedFolder>> finish();

 private:
  void work(std::size_t slot);
  void list(std::string folder, std::vector<ScannedFolder>& out, std::vector<std::string>& subfolders);
  bool entered(const std::string& folder) const;

  const std::filesystem::path work_tree_;
  const std::string root_;
  platform::fs::FileSystem& files_;
  std::atomic<const Enter*> enter_{nullptr};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  std::size_t busy_ = 0;           // folders being listed; guarded by mu_
  bool stop_ = false;              // guarded by mu_
  bool root_failed_ = false;       // guarded by mu_
  std::vector<std::vector<ScannedFolder>> found_;  // one per thread, the caller of `finish` last
  std::vector<std::thread> threads_;
};

}  // namespace quarn_search::git
