#include "quarn/core/git/repository.h"

#include <git2.h>
#include <git2/sys/repository.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <fmt/format.h>

#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "platform/cpu/topology.h"
#include "platform/fs/file_type.h"
#include "platform/fs/fs.h"
#include "platform/thread/start.h"
#include "quarn/core/git/git_dirs.h"
#include "quarn/core/git/libgit2_init.h"
#include "quarn/core/git/recency.h"
#include "quarn/core/git/status_split.h"
#include "quarn/core/git/work_tree_scan.h"
#include "quarn/core/log/logger.h"

namespace quarn_search {

namespace fs = std::filesystem;

void init_libgit2_options() {
  static std::once_flag once;
  std::call_once(once, [] {
    ensure_libgit2();
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
    git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_TREE, static_cast<size_t>(8 * 1024 * 1024));
  });
}

namespace {
Path strip_trailing_slash(const char* p) {
  std::string s(p);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return Path(s);
}

}  // namespace

Error last_git_error(int code) {
  const git_error* e = git_error_last();
  return Error::Git{GitError{code, e ? e->klass : 0, e && e->message ? e->message : ""}};
}

namespace {

constexpr std::string_view kTarget = "quarn_search::scm::git";

// Appends every entry of `list` (the old path of the head-to-index delta when there is one, else of the
// index-to-work-tree delta).
GitStatusList collect(git_status_list* list) {
  GitStatusList out;
  const std::size_t n = git_status_list_entrycount(list);
  out.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list, i);
    if (!e) break;
    const git_diff_delta* d = e->head_to_index ? e->head_to_index : e->index_to_workdir;
    const char* path = d ? d->old_file.path : nullptr;
    out.push(path ? std::string_view(path) : std::string_view(), static_cast<std::uint32_t>(e->status) & kGitStatusMask);
  }
  return out;
}

std::expected<GitStatusList, Error> run_status(git_repository* repo, unsigned flags, std::vector<std::string>* specs,
                                               git_status_show_t show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR) {
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = show;
  opts.flags = flags;
  std::vector<char*> ptrs;
  // libgit2 matches a literal path list against the index by walking both in order, and walks past a folder
  // "a" before reaching "a/..." when a sibling such as "a-b" sorts between them: the folder's entries would
  // look untracked. Its form "a/" sorts after every such sibling, so each path goes in with that form too.
  std::vector<std::string> folder_forms;
  if (specs && (flags & GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH) && specs->size() > 1) {
    folder_forms.reserve(specs->size());
    for (const auto& s : *specs) {
      if (!s.empty() && s.back() != '/') folder_forms.push_back(s + "/");
    }
  }
  if (specs) {
    for (auto& s : *specs) ptrs.push_back(s.data());
    for (auto& s : folder_forms) ptrs.push_back(s.data());
    opts.pathspec.strings = ptrs.data();
    opts.pathspec.count = ptrs.size();
  }
  git_status_list* list = nullptr;
  if (int rc = git_status_list_new(&list, repo, &opts); rc != 0) return std::unexpected(last_git_error(rc));
  GitStatusList out = collect(list);
  git_status_list_free(list);
  return out;
}

// Runs every task, task 0 on this thread and the others on threads of their own (inline when a thread cannot
// be started), and returns once all are done.
void side_by_side(std::vector<std::function<void()>>& tasks) {
  std::vector<std::thread> threads;
  threads.reserve(tasks.size());
  for (std::size_t i = 1; i < tasks.size(); ++i) {
    try {
      threads.push_back(platform::thread::start_thread("quarn-git-split", tasks[i]));
    } catch (const std::system_error&) {
      tasks[i]();
    }
  }
  if (!tasks.empty()) tasks[0]();
  for (auto& t : threads) t.join();
}

std::atomic<std::size_t> g_split_parts{0};
std::atomic<std::size_t> g_split_min_entries{0};
std::atomic<std::size_t> g_head_comparisons_left_out{0};
std::atomic<std::size_t> g_scanned_statuses{0};
constexpr std::size_t kSplitMinEntries = 4096;
constexpr std::size_t kMaxSplitParts = 8;
constexpr std::size_t kPartsPerThread = 2;

std::size_t split_parts() {
  if (const std::size_t forced = g_split_parts.load(std::memory_order_relaxed)) return forced;
  static const std::size_t cpus = std::clamp<std::size_t>(platform::cpu::allowed_cpus().size(), 1, kMaxSplitParts);
  return cpus;
}

// What tells a kept repository from one that must be opened again: its git directory (device, inode), so
// a directory made anew in its place is opened anew, and the modification time of its pack folder, so
// packs that a repack deleted are not kept mapped by the old handles.
struct RepositoryIdentity {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t packs_sec = 0;
  std::uint32_t packs_nsec = 0;
  bool operator==(const RepositoryIdentity&) const = default;
};

std::optional<RepositoryIdentity> identity_of(platform::fs::FileSystem& files, git_repository* repo) {
  platform::fs::FileStat st;
  if (files.stat(platform::fs::kWorkingDirectory, git_repository_path(repo), true, platform::fs::stat_field::kInode, st) != 0) {
    return std::nullopt;
  }
  RepositoryIdentity id;
  id.dev = (std::uint64_t{st.dev_major} << 32) | st.dev_minor;
  id.ino = st.inode;
  const Path packs = Path(git_repository_commondir(repo)) / "objects" / "pack";
  if (files.stat(platform::fs::kWorkingDirectory, packs.c_str(), true, platform::fs::stat_field::kMtime, st) == 0) {
    id.packs_sec = st.mtime.sec;
    id.packs_nsec = st.mtime.nsec;
  }
  return id;
}

// The handles of one repository: the main one, the helpers that read parts of a whole-tree status beside
// it (sharing its index object, which only the main one reloads, between statuses) and the one that reads
// the commit recency while the status is read.
struct Handles {
  Path opened_as;
  std::optional<RepositoryIdentity> identity;
  git_repository* main = nullptr;
  std::vector<git_repository*> helpers;
  git_repository* history = nullptr;
  git_repository* objectless = nullptr;

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    for (git_repository* h : helpers) git_repository_free(h);
    git_repository_free(history);
    git_repository_free(objectless);
    git_repository_free(main);
  }

  // Helper handles up to `n`, each set to the main handle's index; false when one cannot be opened.
  bool ensure_helpers(std::size_t n, git_index* index) {
    while (helpers.size() < n) {
      git_repository* h = nullptr;
      if (git_repository_open(&h, opened_as.c_str()) != 0) {
        git_error_clear();
        return false;
      }
      if (git_repository_set_index(h, index) != 0) {
        git_error_clear();
        git_repository_free(h);
        return false;
      }
      helpers.push_back(h);
    }
    return true;
  }

  // A repository with an object database of no backends: a tree written through it goes nowhere, so asking
  // it for the tree of an index answers only from the index's cached tree.
  git_repository* objectless_handle() {
    if (objectless) return objectless;
    git_odb* odb = nullptr;
    if (git_repository_new(&objectless) != 0 || git_odb_new(&odb) != 0 ||
        git_repository_set_odb(objectless, odb) != 0) {
      git_error_clear();
      git_repository_free(objectless);
      objectless = nullptr;
    }
    git_odb_free(odb);
    return objectless;
  }

  git_repository* history_handle() {
    if (!history && git_repository_open(&history, opened_as.c_str()) != 0) {
      git_error_clear();
      history = nullptr;
    }
    return history;
  }
};

struct ThreadCache {
  std::vector<std::shared_ptr<Handles>> entries;  // most recent last
};
constexpr std::size_t kCachedRepositories = 2;
thread_local ThreadCache* t_cache = nullptr;

// The names HEAD's tree holds in `folder`.
std::vector<std::string> head_children(git_tree* head, git_repository* repo, const std::string& folder) {
  std::vector<std::string> out;
  if (!head) return out;
  git_tree* tree = head;
  git_tree_entry* entry = nullptr;
  if (!folder.empty()) {
    if (git_tree_entry_bypath(&entry, head, folder.c_str()) != 0) {
      git_error_clear();
      return out;
    }
    tree = nullptr;
    if (git_tree_entry_type(entry) != GIT_OBJECT_TREE || git_tree_lookup(&tree, repo, git_tree_entry_id(entry)) != 0) {
      git_error_clear();
      git_tree_entry_free(entry);
      return out;
    }
  }
  const std::size_t n = git_tree_entrycount(tree);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(git_tree_entry_name(git_tree_entry_byindex(tree, i)));
  if (entry) {
    git_tree_free(tree);
    git_tree_entry_free(entry);
  }
  return out;
}

// HEAD's tree, or nothing (an unborn branch, an unreadable HEAD).
std::optional<git_oid> head_tree_id(git_repository* repo) {
  git_reference* ref = nullptr;
  git_object* tree = nullptr;
  std::optional<git_oid> out;
  if (git_repository_head(&ref, repo) == 0 && git_reference_peel(&tree, ref, GIT_OBJECT_TREE) == 0) {
    out = *git_object_id(tree);
  } else {
    git_error_clear();
  }
  git_object_free(tree);
  git_reference_free(ref);
  return out;
}

// Whether the index holds HEAD's tree as it is, told by the index's cached tree (the tree ids git records
// in the index and drops for every folder whose entries change): the root's is recorded and is HEAD's tree.
// The HEAD-to-index half of a status then has nothing to report, as git's own status concludes from the
// same record. `objectless` (see `Handles::objectless_handle`) makes libgit2 answer from the record alone:
// without one it would have to write trees, and fails instead. The caller rules out an index with conflicts
// or entries added with intent to add (git keeps those out of the record); an index that folds case is
// never asked (asking re-sorts it).
bool index_holds_head(git_repository* repo, git_index* index, git_repository* objectless) {
  if (!objectless || (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE)) return false;
  git_oid recorded;
  if (git_index_write_tree_to(&recorded, index, objectless) != 0) {
    git_error_clear();
    return false;
  }
  const std::optional<git_oid> head = head_tree_id(repo);
  return head && git_oid_equal(&*head, &recorded);
}

using IndexEntries = std::span<const git_index_entry* const>;

// `dirty` (the entries a status listed) with the clean entries of `ranges` before them: every tracked file
// (merged stage, not a submodule) below `within` that the status did not list. Taking them from the index
// the status compared against is much cheaper than having the status list them (a delta per file).
// The paths of `list`, sorted, as views into it.
std::vector<std::string_view> sorted_paths(const GitStatusList& list) {
  std::vector<std::string_view> paths;
  paths.reserve(list.entries.size());
  std::uint32_t start = 0;
  for (const auto& [end, bits] : list.entries) {
    paths.push_back(std::string_view(list.paths).substr(start, end - start));
    start = end;
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

GitStatusList with_clean(const GitStatusList& dirty, std::span<const IndexEntries> ranges,
                         const std::optional<std::string>& within) {
  const std::vector<std::string_view> listed = sorted_paths(dirty);
  std::size_t n = 0;
  for (const IndexEntries& r : ranges) n += r.size();
  GitStatusList out;
  out.entries.reserve(n + dirty.entries.size());
  out.paths.reserve(n * 40 + dirty.paths.size());
  for (const IndexEntries& r : ranges) {
    for (const git_index_entry* e : r) {
      if (GIT_INDEX_ENTRY_STAGE(e) != 0 || e->mode == GIT_FILEMODE_COMMIT) continue;
      const std::string_view path(e->path);
      if (within && (path.size() == within->size() || !common::path::strip_dir_prefix(path, *within))) continue;
      if (std::binary_search(listed.begin(), listed.end(), path)) continue;
      out.push(path, 0);
    }
  }
  std::uint32_t start = 0;
  for (const auto& [end, bits] : dirty.entries) {
    out.push(std::string_view(dirty.paths).substr(start, end - start), bits);
    start = end;
  }
  return out;
}

// The entries of `entries` (in index order, `paths` their paths) that pathspec `spec` (literal: the path
// itself and everything below it) covers: at most two runs, "a" and "a/..." being apart in bytewise order
// ("a-b" sorts between them).
void covered(IndexEntries entries, std::span<const std::string_view> paths, const std::string& spec,
             std::vector<IndexEntries>& out) {
  if (spec.empty()) {
    out.push_back(entries);
    return;
  }
  const auto run = [&](std::string_view from, std::string_view to) {
    const auto lo = static_cast<std::size_t>(std::lower_bound(paths.begin(), paths.end(), from) - paths.begin());
    const auto hi = static_cast<std::size_t>(std::lower_bound(paths.begin() + lo, paths.end(), to) - paths.begin());
    if (lo < hi) out.push_back(entries.subspan(lo, hi - lo));
  };
  std::string after = spec;
  after.push_back('\0');  // the first path sorting after `spec` itself
  run(spec, after);
  std::string below = spec + "/";
  std::string past = spec + "0";  // '0' follows '/'
  run(below, past);
}

// The lists one after the other.
GitStatusList joined(const std::vector<GitStatusList>& lists) {
  std::size_t total_paths = 0, total_entries = 0;
  for (const GitStatusList& l : lists) {
    total_paths += l.paths.size();
    total_entries += l.entries.size();
  }
  GitStatusList out;
  out.paths.reserve(total_paths);
  out.entries.reserve(total_entries);
  for (const GitStatusList& l : lists) {
    out.paths.append(l.paths);
    const auto shift = static_cast<std::uint32_t>(out.paths.size() - l.paths.size());
    for (auto [end, bits] : l.entries) out.entries.emplace_back(end + shift, bits);
  }
  return out;
}

// `out` (statuses of the work tree against the index, clean entries included) with `staged` (statuses of
// the index against HEAD) merged in: a path in both gets both sets of bits, one only HEAD has is added.
void with_staged(GitStatusList& out, const GitStatusList& staged) {
  std::unordered_map<std::string_view, std::pair<std::uint32_t, bool>> bits;  // path -> (bits, merged)
  std::uint32_t start = 0;
  for (const auto& [end, b] : staged.entries) {
    bits.emplace(std::string_view(staged.paths).substr(start, end - start), std::pair{b, false});
    start = end;
  }
  if (bits.empty()) return;
  start = 0;
  for (auto& [end, b] : out.entries) {
    if (const auto it = bits.find(std::string_view(out.paths).substr(start, end - start)); it != bits.end()) {
      b |= it->second.first;
      it->second.second = true;
    }
    start = end;
  }
  start = 0;
  for (const auto& [end, b] : staged.entries) {
    const std::string_view path = std::string_view(staged.paths).substr(start, end - start);
    if (!bits.at(path).second) out.push(path, b);
    start = end;
  }
}

// Whether `path` sorts before `folder` + "/" (without making that string).
bool before_folder(std::string_view path, std::string_view folder) {
  const int c = path.substr(0, folder.size()).compare(folder);
  if (c != 0) return c < 0;
  return path.size() == folder.size() || static_cast<unsigned char>(path[folder.size()]) < '/';
}

// Whether the index (`paths`, in index order) holds a path below `folder` ("" is the work tree's root).
bool index_folder(std::span<const std::string_view> paths, std::string_view folder) {
  if (folder.empty()) return true;
  const auto it = std::partition_point(paths.begin(), paths.end(), [&](std::string_view p) { return before_folder(p, folder); });
  return it != paths.end() && it->size() > folder.size() && it->starts_with(folder) && (*it)[folder.size()] == '/';
}

// Whether libgit2 would find the file `st` describes unmodified against index entry `e` from the stat data
// alone, without reading it: the fields it compares (mode as its work-tree reading canonicalises it, size,
// modification and change times to the nanosecond, inode, owner and group) are all equal, and the file was
// last modified before the index was written (`index_mtime`; later or in the same second it is "racy" and
// libgit2 reads it). This is stricter than libgit2 (it may skip the change time and the mode bits by
// configuration): a file this answers false for is left to libgit2, never the other way round.
bool unchanged_by_stat(const git_index_entry& e, const git::ScannedStat& st, const platform::fs::Timestamp& index_mtime) {
  if (!st.complete) return false;
  std::uint32_t mode = 0;
  if (S_ISREG(st.mode)) {
    mode = (st.mode & 0111) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  } else if (S_ISLNK(st.mode)) {
    mode = GIT_FILEMODE_LINK;
  } else {
    return false;
  }
  return e.mode == mode && st.size <= UINT32_MAX && e.file_size == static_cast<std::uint32_t>(st.size) &&
         e.mtime.seconds == static_cast<std::int32_t>(st.mtime.sec) && e.mtime.nanoseconds == st.mtime.nsec &&
         e.ctime.seconds == static_cast<std::int32_t>(st.ctime.sec) && e.ctime.nanoseconds == st.ctime.nsec &&
         e.ino == static_cast<std::uint32_t>(st.inode) && e.uid == st.uid && e.gid == st.gid &&
         st.mtime.sec < index_mtime.sec;
}

// More paths than this left to libgit2 (of `n` index entries), and the scan's answer is dropped for the
// status read in parts: libgit2 would then read most of the tree again, path by path.
std::size_t max_left_to_libgit2(std::size_t n) { return std::max<std::size_t>(256, n / 8); }

class LibgitRepository final : public RepositoryOps {
 public:
  LibgitRepository(std::shared_ptr<Handles> handles, platform::fs::FileSystem* files)
      : handles_(std::move(handles)), repo_(handles_->main), files_(files) {}

  bool is_ignored(const Path& path) const override {
    const std::string& s = path.native();
    if (s.find('\0') != std::string::npos) return false;
    int ignored = 0;
    if (git_ignore_path_is_ignored(&ignored, repo_, s.c_str()) != 0) return false;
    return ignored == 1;
  }

  void wait_for_write() const override {
    const Path lock = Path(git_repository_path(repo_)) / "index.lock";
    platform::fs::FileSystem& files = platform::fs::or_system(files_);
    const auto exists = [&] { return platform::fs::file_type(files, lock.c_str()).has_value(); };
    if (!exists()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (exists() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (exists()) {
      QLOG_WARN(kTarget, fmt::format("Proceeding with git status refresh despite lingering .git/index.lock at {} — "
                                     "will retry once it clears",
                                     lock.string()));
    }
  }

  std::expected<GitStatusList, Error> status_for_paths(std::span<const Path> paths) const override {
    log::Span span(log::Level::Debug, "git_status_for_paths", {{"paths_count", paths.size()}});
    const char* workdir = git_repository_workdir(repo_);
    if (!workdir || paths.empty()) return GitStatusList{};
    const std::string work = strip_trailing_slash(workdir).native();
    std::vector<std::string> rels;
    rels.reserve(paths.size());
    for (const Path& p : paths) {
      auto rel = common::path::relative_to(p.native(), work);
      if (!rel) return std::unexpected(Error::StripPrefix{});
      rels.push_back(std::move(*rel));
    }
    if (rels.size() == 1) {
      GitStatusList out;
      if (!common::utf8::is_valid(rels[0])) return out;
      unsigned int bits = 0;
      if (int rc = git_status_file(&bits, repo_, rels[0].c_str()); rc != 0) return std::unexpected(last_git_error(rc));
      out.push(rels[0], bits & kGitStatusMask);
      return out;
    }
    return run_status(repo_,
                      GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_INCLUDE_UNMODIFIED |
                          GIT_STATUS_OPT_EXCLUDE_SUBMODULES | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                          GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH,
                      &rels);
  }

  std::expected<GitStatusList, Error> status(bool include_clean,
                                             const std::optional<std::string>& within) const override {
    // The work tree is listed while libgit2 reads the index (in a fresh handle, most of the time spent
    // before the status can start). The index file's time is taken first: the index read after it is
    // that file or a newer one, so files modified after this time count as racy against either.
    std::unique_ptr<git::WorkTreeScan> scan;
    platform::fs::Timestamp index_mtime;
    if (include_clean) scan = start_scan(within, index_mtime);
    git_index* index = nullptr;
    if (int rc = git_repository_index(&index, repo_); rc != 0) return std::unexpected(last_git_error(rc));
    // Reloads only when the file is another one or changed; the statuses below then all read this one
    // version of it (libgit2's own reload per status is turned off).
    if (git_index_read(index, 0) != 0) git_error_clear();
    auto out = read_status(index, within, include_clean, scan, index_mtime);
    git_index_free(index);
    return out;
  }

  RecencyScores recency(const GitRecencyConfig& config, const Path& base) const override {
    return recency::repository_recency(repo_, config, base);
  }

  FullRefresh full_refresh(const std::optional<std::string>& within, const GitRecencyConfig& config,
                           const Path& base) const override {
    git_repository* history = config.enabled && config.max_commits > 0 ? handles_->history_handle() : nullptr;
    if (!history) return FullRefresh{status(true, within), recency(config, base)};
    RecencyScores scores;
    std::optional<std::expected<GitStatusList, Error>> statuses;
    std::vector<std::function<void()>> tasks{[&] { statuses.emplace(status(true, within)); },
                                             [&] { scores = recency::repository_recency(history, config, base); }};
    side_by_side(tasks);
    return FullRefresh{std::move(*statuses), std::move(scores)};
  }

 private:
  // The changed, untracked and conflicted entries of the work tree (below `within`), and the clean ones when
  // `include_clean`, read in parts side by side when the tree is large; `index` is fresh.
  // A scan of the work tree (below `within`) on threads of its own, when a whole-tree status with clean
  // entries may use one; `index_mtime` is set to the index file's modification time.
  std::unique_ptr<git::WorkTreeScan> start_scan(const std::optional<std::string>& within,
                                                platform::fs::Timestamp& index_mtime) const {
    const std::size_t threads = split_parts();
    const char* workdir = git_repository_workdir(repo_);
    if (threads <= 1 || !workdir) return nullptr;
    platform::fs::FileSystem& files = platform::fs::or_system(files_);
    const Path index_file = Path(git_repository_path(repo_)) / "index";
    platform::fs::FileStat st;
    if (files.stat(platform::fs::kWorkingDirectory, index_file.c_str(), true, platform::fs::stat_field::kMtime, st) != 0 ||
        !st.has(platform::fs::stat_field::kMtime)) {
      return nullptr;
    }
    index_mtime = st.mtime;
    // Two threads fewer than CPUs: the index read and the commit recency each keep one.
    return std::make_unique<git::WorkTreeScan>(strip_trailing_slash(workdir), within.value_or(std::string()), files,
                                               threads > 2 ? threads - 2 : 1);
  }

  // The status from `scan`: every index entry below `within` whose file the scan found unchanged by its
  // stat data is clean; libgit2 reads the status of everything else (entries found changed, missing or of
  // another kind, names the index does not hold, folders that cannot be listed), so what it reports stays
  // libgit2's. Nothing when the scan failed or left too much to libgit2. Only for an index without
  // conflicts or case folding. Unless `head_matches`, libgit2 compares HEAD with the index meanwhile, on a
  // handle of its own, and those entries are merged in.
  std::optional<std::expected<GitStatusList, Error>> scanned_status(git::WorkTreeScan& scan, git_index* index,
                                                                    IndexEntries entries,
                                                                    std::span<const std::string_view> paths,
                                                                    const std::optional<std::string>& within,
                                                                    const platform::fs::Timestamp& index_mtime,
                                                                    unsigned flags, bool head_matches) const {
    const std::size_t threads = std::max<std::size_t>(1, split_parts());
    std::optional<std::expected<GitStatusList, Error>> staged;
    std::thread staged_thread;
    const struct Joiner {
      std::thread& t;
      ~Joiner() {
        if (t.joinable()) t.join();
      }
    } joiner{staged_thread};
    if (!head_matches) {
      // The last helper is this comparison's; the others serve the runs below.
      if (!handles_->ensure_helpers(threads, index)) return std::nullopt;
      git_repository* own = handles_->helpers[threads - 1];
      const auto compare = [&, own] {
        std::vector<std::string> spec;
        if (within) spec.push_back(*within);
        const unsigned literal = within ? static_cast<unsigned>(GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH) : 0u;
        staged.emplace(run_status(own, flags | literal, within ? &spec : nullptr, GIT_STATUS_SHOW_INDEX_ONLY));
      };
      try {
        staged_thread = platform::thread::start_thread("quarn-git-split", compare);
      } catch (const std::system_error&) {
        compare();
      }
    }
    const git::WorkTreeScan::Enter enter = [paths](std::string_view folder) { return index_folder(paths, folder); };
    scan.limit(enter);
    auto folders = scan.finish();
    if (!folders) return std::nullopt;
    const std::string root = within.value_or(std::string());
    std::vector<IndexEntries> ranges;
    covered(entries, paths, root, ranges);
    std::vector<const git_index_entry*> selected;
    for (const IndexEntries& r : ranges) selected.insert(selected.end(), r.begin(), r.end());
    std::unordered_map<std::string_view, git::ScannedFolder*> by_path;
    by_path.reserve(folders->size());
    for (git::ScannedFolder& f : *folders) by_path.emplace(f.path, &f);
    const std::size_t most = max_left_to_libgit2(selected.size());
    std::vector<std::vector<std::string>> left(threads);
    // Per run: the clean entries (in index order), and the entries left to libgit2 (clean unless it lists them).
    std::vector<GitStatusList> clean(threads + 1);
    std::vector<std::vector<const git_index_entry*>> asked(threads);
    std::atomic<bool> too_many{false};
    using Kind = git::ScannedName::Kind;
    // Both halves run in `threads` runs side by side. First the index entries: each is clean when the scan
    // found its file unchanged; every name it matches is marked.
    std::vector<std::function<void()>> tasks;
    for (std::size_t t = 0; t < threads; ++t) {
      tasks.emplace_back([&, t] {
        const std::size_t lo = selected.size() * t / threads, hi = selected.size() * (t + 1) / threads;
        clean[t].entries.reserve(hi - lo);
        clean[t].paths.reserve((hi - lo) * 48);
        // Where this run is in each folder's listing: the names of one folder come in the same order in the
        // index, so each listing is read once from the front, whichever folders the index interleaves.
        std::vector<std::uint32_t> cursor(folders->size());
        std::string_view folder_path;
        git::ScannedFolder* folder = nullptr;
        for (std::size_t k = lo; k < hi && !too_many.load(std::memory_order_relaxed); ++k) {
          const git_index_entry* e = selected[k];
          const std::string_view path(e->path);
          const std::size_t slash = path.rfind('/');
          const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
          const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
          if (k == lo || parent != folder_path) {
            const auto it = by_path.find(parent);
            folder = it == by_path.end() ? nullptr : it->second;
            folder_path = parent;
          }
          git::ScannedName* found = nullptr;
          if (folder) {
            std::uint32_t& at = cursor[static_cast<std::size_t>(folder - folders->data())];
            const auto& names = folder->names;
            while (at < names.size() && std::string_view(names[at].name) < name) ++at;
            if (at < names.size() && names[at].name == name) {
              found = &folder->names[at];
              found->matched = true;  // one index entry per name: no other thread writes it
            }
          }
          // A submodule in its folder is left out, as the status leaves it out.
          const bool settled = e->mode == GIT_FILEMODE_COMMIT
                                   ? found && found->kind == Kind::folder
                                   : found && found->kind == Kind::file && unchanged_by_stat(*e, found->st, index_mtime);
          if (settled) {
            if (e->mode != GIT_FILEMODE_COMMIT) clean[t].push(path, 0);
            continue;
          }
          if (e->mode != GIT_FILEMODE_COMMIT) asked[t].push_back(e);
          left[t].emplace_back(path);
          if (left[t].size() > most) too_many.store(true, std::memory_order_relaxed);
        }
      });
    }
    side_by_side(tasks);
    if (too_many.load()) return std::nullopt;
    // Then the names no index entry matched, in the folders the index holds: untracked or ignored files and
    // folders, and files where the index has a folder. A folder the index does not hold (listed before the
    // index was read) is left to libgit2 whole, through its own name in its parent's listing.
    // Untracked names that libgit2's ignore rules ignore are not reported (the status leaves ignored files
    // out): asking the rules is much cheaper than a status reading their folders. Only regular files and
    // real folders are asked, whose kind the rules see as the status's walk does; they are gathered first
    // and asked in runs of neighbouring paths, so each handle loads the ignore files of few folders.
    std::vector<std::vector<std::string>> ask(threads);
    tasks.clear();
    for (std::size_t t = 0; t < threads; ++t) {
      tasks.emplace_back([&, t] {
        std::string path;
        for (std::size_t k = folders->size() * t / threads, hi = folders->size() * (t + 1) / threads; k < hi; ++k) {
          git::ScannedFolder& f = (*folders)[k];
          // Freed here, on the runs side by side, rather than all at the end on one thread.
          const auto release = std::move(f.names);
          if (f.path != root && !index_folder(paths, f.path)) continue;
          if (f.failed) left[t].push_back(f.path);
          for (const git::ScannedName& name : release) {
            if (name.matched) continue;
            path.assign(f.path);
            if (!path.empty()) path.push_back('/');
            path.append(name.name);
            if (name.kind == Kind::folder && index_folder(paths, path)) continue;
            if (name.kind == Kind::folder || (name.kind == Kind::file && S_ISREG(name.st.mode))) {
              ask[t].push_back(path);
            } else {
              left[t].push_back(path);
            }
          }
          if (left[t].size() + ask[t].size() > most) {
            too_many.store(true, std::memory_order_relaxed);
            return;
          }
        }
      });
    }
    side_by_side(tasks);
    if (too_many.load()) return std::nullopt;
    std::vector<std::string> asking;
    for (auto& a : ask) {
      for (auto& p : a) asking.push_back(std::move(p));
    }
    std::sort(asking.begin(), asking.end());
    const std::size_t workers = threads > 1 && handles_->ensure_helpers(threads - 1, index) ? threads : 1;
    const auto handle = [&](std::size_t t) { return t == 0 ? repo_ : handles_->helpers[t - 1]; };
    tasks.clear();
    for (std::size_t t = 0; t < std::min(workers, asking.size()); ++t) {
      tasks.emplace_back([&, t] {
        git_repository* repo = handle(t);
        const std::size_t n = std::min(workers, asking.size());
        for (std::size_t k = asking.size() * t / n, hi = asking.size() * (t + 1) / n; k < hi; ++k) {
          int ignored = 0;
          if (git_ignore_path_is_ignored(&ignored, repo, asking[k].c_str()) == 0 && ignored == 1) continue;
          git_error_clear();
          left[t].push_back(std::move(asking[k]));
        }
      });
    }
    side_by_side(tasks);
    std::vector<std::string> rest;
    for (auto& l : left) {
      for (auto& p : l) rest.push_back(std::move(p));
    }
    std::sort(rest.begin(), rest.end());
    rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
    if (too_many.load() || rest.size() > most) return std::nullopt;
    // libgit2 reads the rest in runs of neighbouring paths on the handles that share the index (each status
    // walks the whole index once, so no more runs than threads).
    constexpr std::size_t kPathsPerPart = 32;
    const std::size_t parts = std::min(workers, (rest.size() + kPathsPerPart - 1) / kPathsPerPart);
    std::vector<std::vector<std::string>> specs(parts);
    for (std::size_t k = 0; k < rest.size(); ++k) specs[k * parts / rest.size()].push_back(std::move(rest[k]));
    std::vector<std::expected<GitStatusList, Error>> read(parts);
    tasks.clear();
    for (std::size_t t = 0; t < parts; ++t) {
      tasks.emplace_back([&, t] {
        read[t] = run_status(handle(t), flags | GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH, &specs[t], GIT_STATUS_SHOW_WORKDIR_ONLY);
      });
    }
    side_by_side(tasks);
    std::vector<GitStatusList> dirty;
    for (auto& r : read) {
      if (!r) return std::unexpected(std::move(r.error()));
      dirty.push_back(std::move(*r));
    }
    GitStatusList listed = joined(dirty);
    const std::vector<std::string_view> reported = sorted_paths(listed);
    for (const auto& a : asked) {
      for (const git_index_entry* e : a) {
        if (!std::binary_search(reported.begin(), reported.end(), std::string_view(e->path))) clean[threads].push(e->path, 0);
      }
    }
    clean.push_back(std::move(listed));
    GitStatusList out = joined(clean);
    if (staged_thread.joinable()) staged_thread.join();
    if (staged) {
      if (!*staged) return std::unexpected(std::move(staged->error()));
      with_staged(out, **staged);
    }
    return out;
  }

  std::expected<GitStatusList, Error> read_status(git_index* index, const std::optional<std::string>& within,
                                                  bool include_clean, std::unique_ptr<git::WorkTreeScan>& scan,
                                                  const platform::fs::Timestamp& index_mtime) const {
    const unsigned flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                           GIT_STATUS_OPT_EXCLUDE_SUBMODULES | GIT_STATUS_OPT_NO_REFRESH;
    const std::size_t n = git_index_entrycount(index);
    std::vector<const git_index_entry*> entries;
    std::vector<std::string_view> paths;
    entries.reserve(n);
    paths.reserve(n);
    bool merged = true;  // no conflicts, no entry added with intent to add
    for (std::size_t i = 0; i < n; ++i) {
      const git_index_entry* e = git_index_get_byindex(index, i);
      if (!e) continue;
      entries.push_back(e);
      paths.emplace_back(e->path);
      if (GIT_INDEX_ENTRY_STAGE(e) != 0 || (e->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD)) merged = false;
    }
    const bool head_matches = merged && index_holds_head(repo_, index, handles_->objectless_handle());
    const git_status_show_t show = head_matches ? GIT_STATUS_SHOW_WORKDIR_ONLY : GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    if (head_matches) g_head_comparisons_left_out.fetch_add(1, std::memory_order_relaxed);
    const std::size_t threads = split_parts();
    const std::size_t min_entries = g_split_min_entries.load(std::memory_order_relaxed);
    const bool folds_case = (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0;
    const bool large = n >= (min_entries ? min_entries : kSplitMinEntries);
    if (scan && include_clean && merged && !folds_case && threads > 1 && large) {
      auto scanned = scanned_status(*scan, index, entries, paths, within, index_mtime, flags, head_matches);
      if (scanned) {
        g_scanned_statuses.fetch_add(1, std::memory_order_relaxed);
        return std::move(*scanned);
      }
    }
    scan.reset();
    const auto whole = [&]() -> std::expected<GitStatusList, Error> {
      std::vector<std::string> spec;
      if (within) spec.push_back(*within);
      const unsigned literal = within ? static_cast<unsigned>(GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH) : 0u;
      auto dirty = run_status(repo_, flags | literal, within ? &spec : nullptr, show);
      if (!dirty || !include_clean) return dirty;
      const IndexEntries all(entries);
      return with_clean(*dirty, std::span(&all, 1), within);
    };
    const char* workdir = git_repository_workdir(repo_);
    // A case-folding index is re-sorted by the diffs that read it: it cannot be shared between threads.
    if (threads <= 1 || !workdir || !large || folds_case) {
      return whole();
    }
    // When the index holds HEAD's tree, HEAD has no path the index lacks.
    git_tree* head = nullptr;
    git_reference* head_ref = nullptr;
    if (!head_matches && (git_repository_head(&head_ref, repo_) != 0 ||
                          git_reference_peel(reinterpret_cast<git_object**>(&head), head_ref, GIT_OBJECT_TREE) != 0)) {
      git_error_clear();  // unborn branch: nothing in HEAD
      head = nullptr;
    }
    git_reference_free(head_ref);
    // More parts than threads, taken one after the other by whichever thread is free: a thread slowed down
    // (by a loaded machine, a folder costlier than its entry count says) holds up the end by a small part.
    auto plan = git::split_status(
        paths, within.value_or(std::string()), strip_trailing_slash(workdir),
        [&](const std::string& folder) { return head_children(head, repo_, folder); },
        platform::fs::or_system(files_), threads * kPartsPerThread);
    git_tree_free(head);
    const std::size_t workers = std::min(threads, plan.size());
    if (plan.size() <= 1 || !handles_->ensure_helpers(workers - 1, index)) return whole();

    std::vector<std::optional<std::expected<GitStatusList, Error>>> results(plan.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::function<void()>> tasks;
    for (std::size_t i = 0; i < workers; ++i) {
      git_repository* repo = i == 0 ? repo_ : handles_->helpers[i - 1];
      tasks.emplace_back([&, repo] {
        std::vector<IndexEntries> ranges;
        for (std::size_t part; (part = next.fetch_add(1, std::memory_order_relaxed)) < plan.size();) {
          auto dirty = run_status(repo, flags | GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH, &plan[part].specs, show);
          if (dirty && include_clean) {
            ranges.clear();
            for (const std::string& spec : plan[part].specs) covered(entries, paths, spec, ranges);
            dirty = with_clean(*dirty, ranges, within);
          }
          results[part].emplace(std::move(dirty));
        }
      });
    }
    side_by_side(tasks);
    std::vector<GitStatusList> lists;
    lists.reserve(results.size());
    for (auto& r : results) {
      if (!*r) return std::unexpected(std::move(r->error()));
      lists.push_back(std::move(**r));
    }
    return joined(lists);
  }

  std::shared_ptr<Handles> handles_;
  git_repository* repo_;
  platform::fs::FileSystem* files_;
};

}  // namespace

namespace libgit2_status {

std::optional<RepositoryRecord> discover_repository(const Path& path, platform::fs::FileSystem* files) {
  init_libgit2_options();
  auto resolved = platform::fs::or_system(files).canonical(path.c_str());
  if (!resolved) return std::nullopt;
  const Path canonical = std::move(*resolved);
  git_buf found = GIT_BUF_INIT;
  if (git_repository_discover(&found, canonical.c_str(), 1, nullptr) != 0) {
    git_buf_dispose(&found);
    return std::nullopt;
  }
  git_repository* repo = nullptr;
  int rc = git_repository_open(&repo, found.ptr);
  git_buf_dispose(&found);
  if (rc != 0) return std::nullopt;
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) {
    git_repository_free(repo);
    return std::nullopt;
  }
  RepositoryRecord record;
  record.work_tree = strip_trailing_slash(workdir);
  if (git_repository_is_worktree(repo)) {
    Path common = common::path::clean(git_repository_commondir(repo));
    if (common.filename() == ".git") common = common.parent_path();
    record.main_work_tree = common;
  }
  record.git_dir = strip_trailing_slash(git_repository_path(repo));
  git_repository_free(repo);
  if (!common::path::starts_with(canonical.native(), record.work_tree.native())) return std::nullopt;
  if (path.native() != canonical.native()) record.base_alias = {{path, canonical}};
  return record;
}

std::unique_ptr<RepositoryOps> open_repository(const Path& path, platform::fs::FileSystem* files) {
  init_libgit2_options();
  platform::fs::FileSystem& fs = platform::fs::or_system(files);
  if (t_cache) {
    auto& entries = t_cache->entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if ((*it)->opened_as != path) continue;
      std::shared_ptr<Handles> h = std::move(*it);
      entries.erase(it);
      if (h->identity && identity_of(fs, h->main) == h->identity) {
        entries.push_back(h);
        return std::make_unique<LibgitRepository>(std::move(h), files);
      }
      break;
    }
  }
  auto h = std::make_shared<Handles>();
  if (git_repository_open(&h->main, path.c_str()) != 0) return nullptr;
  h->opened_as = path;
  h->identity = identity_of(fs, h->main);
  if (t_cache) {
    auto& entries = t_cache->entries;
    if (entries.size() >= kCachedRepositories) entries.erase(entries.begin());
    entries.push_back(h);
  }
  return std::make_unique<LibgitRepository>(std::move(h), files);
}

namespace testing {
void set_status_split(std::size_t parts, std::size_t min_entries) {
  g_split_parts.store(parts, std::memory_order_relaxed);
  g_split_min_entries.store(min_entries, std::memory_order_relaxed);
}
std::size_t head_comparisons_left_out() { return g_head_comparisons_left_out.load(std::memory_order_relaxed); }
std::size_t scanned_statuses() { return g_scanned_statuses.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace libgit2_status

RepositoryCacheScope::RepositoryCacheScope() {
  if (t_cache) return;
  t_cache = new ThreadCache;
  owner_ = true;
}

RepositoryCacheScope::~RepositoryCacheScope() {
  if (!owner_) return;
  delete t_cache;
  t_cache = nullptr;
}

}  // namespace quarn_search
