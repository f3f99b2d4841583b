/*
 * Walks a directory tree in parallel with folders as the work items: a thread takes one from a
 * shared queue, lists it without holding the mutex and queues the subfolders it found. Each thread
 * writes to its own slot of found_, so results need no lock, and finish merges the slots after
 * joining. The walk is over when the queue is empty and busy_ is zero, since a folder still being
 * listed may add more.
 */
#include "quarn/core/git/work_tree_scan.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/thread/start.h"

namespace quarn_search::git {

namespace {

using namespace platform::fs::stat_field;
constexpr unsigned kFields = kType | kMode | kSize | kMtime | kCtime | kInode | kUid | kGid;

}  // namespace

WorkTreeScan::WorkTreeScan(std::filesystem::path work_tree, std::string root, platform::fs::FileSystem& files,
                           std::size_t threads)
    : work_tree_(std::move(work_tree)), root_(std::move(root)), files_(files) {
  queue_.push_back(root_);
  // Sized before a thread starts, because work keeps a reference to its slot. With 4 threads,
  // slots 0 to 3 are theirs and slot 4 belongs to finish.
  found_.resize(threads + 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.push_back(platform::thread::start_thread("quarn-git-scan", [this, i] { work(i); }));
    } catch (const std::system_error&) {
      break;  // `finish` lists what the missing threads would have
    }
  }
}

WorkTreeScan::~WorkTreeScan() {
  {
    // Setting stop_ under the mutex keeps a thread from missing the notification between testing
    // the condition and going to sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

// The release store pairs with the acquire load in entered, so a thread that sees the pointer also
// sees the finished predicate.
void WorkTreeScan::limit(const Enter& enter) { enter_.store(&enter, std::memory_order_release); }

bool WorkTreeScan::entered(const std::string& folder) const {
  const Enter* enter = enter_.load(std::memory_order_acquire);
  return !enter || (*enter)(folder);
}

std::optional<std::vector<ScannedFolder>> WorkTreeScan::finish() {
  // Returns once no folder is queued or being listed, which makes the scan complete even with no
  // threads at all.
  work(found_.size() - 1);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (root_failed_) return std::nullopt;
  std::size_t n = 0;
  for (const auto& part : found_) n += part.size();
  std::vector<ScannedFolder> out = std::move(found_.back());
  out.reserve(n);
  for (std::size_t i = 0; i + 1 < found_.size(); ++i) {
    for (auto& folder : found_[i]) out.push_back(std::move(folder));
  }
  found_.clear();
  return out;
}

void WorkTreeScan::work(std::size_t slot) {
  std::vector<ScannedFolder>& out = found_[slot];
  std::vector<std::string> subfolders;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty() || busy_ == 0; });
    if (stop_ || queue_.empty()) return;  // stopped, or every folder listed
    std::string folder = std::move(queue_.front());
    queue_.pop_front();
    // Counted before the mutex is released; otherwise others could see an empty queue with nobody
    // busy and leave too early.
    ++busy_;
    lock.unlock();
    subfolders.clear();
    // A folder queued before the limit was set may be one the limit now keeps out.
    if (folder == root_ || entered(folder)) list(std::move(folder), out, subfolders);
    lock.lock();
    --busy_;
    // Queued under the same lock as the decrement, so no thread sees the count drop without the
    // new folders.
    for (auto& f : subfolders) queue_.push_back(std::move(f));
    if (!subfolders.empty() || (busy_ == 0 && queue_.empty())) cv_.notify_all();
  }
}

void WorkTreeScan::list(std::string folder, std::vector<ScannedFolder>& out, std::vector<std::string>& subfolders) {
  const std::string on_disk = folder.empty() ? work_tree_.native() : (work_tree_ / folder).native();
  const int fd = files_.open_directory(platform::fs::kWorkingDirectory, on_disk.c_str(), true);
  if (fd < 0 && folder == root_) {
    std::lock_guard lock(mu_);
    root_failed_ = true;
    return;
  }
  ScannedFolder& record = out.emplace_back();
  record.path = std::move(folder);
  if (fd < 0) {
    record.failed = true;
    return;
  }
  const std::string prefix = record.path.empty() ? std::string() : record.path + "/";
  alignas(platform::fs::kListAlignment) char buf[32 * 1024];
  platform::fs::FileStat st;
  for (;;) {
    const long n = files_.list(fd, buf, sizeof buf);
    if (n < 0) {
      record.failed = true;
      break;
    }
    if (n == 0) break;
    for (const platform::fs::DirEntry& d : platform::fs::DirEntries(buf, n)) {
      if (d.name == "." || d.name == "..") continue;
      if (prefix.empty() && d.name == ".git") continue;
      ScannedName& name = record.names.emplace_back();
      name.name = d.name;
      name.kind = ScannedName::Kind::folder;
      if (d.type != platform::fs::EntryType::directory) {
        // The listed type may not say what the entry is, so a name whose stat turns out to be a
        // directory keeps the folder kind and is entered.
        if (files_.stat(fd, d.name.data(), false, kFields, st) != 0) {
          name.kind = ScannedName::Kind::unreadable;
        } else if (!st.is_directory()) {
          name.kind = ScannedName::Kind::file;
          name.st = ScannedStat{st.size, st.inode, st.mtime, st.ctime, static_cast<std::uint32_t>(st.mode), st.uid, st.gid,
                                st.has(kFields)};
        }
      }
      if (name.kind == ScannedName::Kind::folder) {
        std::string sub = prefix + name.name;
        if (entered(sub)) subfolders.push_back(std::move(sub));
      }
    }
  }
  files_.close(fd);
  std::sort(record.names.begin(), record.names.end(),
            [](const ScannedName& a, const ScannedName& b) { return a.name < b.name; });
}

}  // namespace quarn_search::git
