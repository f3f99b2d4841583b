#include "quarn/core/git/repository.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <fmt/format.h>

#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "platform/fs/file_type.h"
#include "platform/fs/fs.h"
#include "quarn/core/git/git_dirs.h"
#include "quarn/core/git/libgit2_init.h"
#include "quarn/core/git/recency.h"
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

std::expected<GitStatusList, Error> run_status(git_repository* repo, unsigned flags, std::vector<std::string>* specs) {
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  opts.flags = flags;
  std::vector<char*> ptrs;
  if (specs) {
    for (auto& s : *specs) ptrs.push_back(s.data());
    opts.pathspec.strings = ptrs.data();
    opts.pathspec.count = ptrs.size();
  }
  git_status_list* list = nullptr;
  if (int rc = git_status_list_new(&list, repo, &opts); rc != 0) return std::unexpected(last_git_error(rc));
  GitStatusList out = collect(list);
  git_status_list_free(list);
  return out;
}

class LibgitRepository final : public RepositoryOps {
 public:
  LibgitRepository(git_repository* repo, platform::fs::FileSystem* files) : repo_(repo), files_(files) {}
  ~LibgitRepository() override { git_repository_free(repo_); }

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
    unsigned flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                     GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
    std::vector<std::string> spec;
    if (within) {
      spec.push_back(*within);
      flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
    }
    auto dirty = run_status(repo_, flags, within ? &spec : nullptr);
    if (!dirty || !include_clean) return dirty;
    // Clean entries come from the index the status just compared against: every tracked file (merged
    // stage, not a submodule) the status did not list. Listing them through the status instead builds a
    // delta per file and costs as much again as the comparison itself.
    git_index* index = nullptr;
    if (int rc = git_repository_index(&index, repo_); rc != 0) return std::unexpected(last_git_error(rc));
    std::unordered_set<std::string_view> listed;
    listed.reserve(dirty->entries.size());
    std::uint32_t start = 0;
    for (const auto& [end, bits] : dirty->entries) {
      listed.insert(std::string_view(dirty->paths).substr(start, end - start));
      start = end;
    }
    GitStatusList out;
    const std::size_t n = git_index_entrycount(index);
    out.entries.reserve(n + dirty->entries.size());
    out.paths.reserve(n * 32);
    for (std::size_t i = 0; i < n; ++i) {
      const git_index_entry* e = git_index_get_byindex(index, i);
      if (!e || GIT_INDEX_ENTRY_STAGE(e) != 0 || e->mode == GIT_FILEMODE_COMMIT) continue;
      const std::string_view path(e->path);
      if (within && !(path.size() > within->size() && path.starts_with(*within) && path[within->size()] == '/')) continue;
      if (listed.count(path)) continue;
      out.push(path, 0);
    }
    git_index_free(index);
    start = 0;
    for (const auto& [end, bits] : dirty->entries) {
      out.push(std::string_view(dirty->paths).substr(start, end - start), bits);
      start = end;
    }
    return out;
  }

  RecencyScores recency(const GitRecencyConfig& config, const Path& base) const override {
    return recency::repository_recency(repo_, config, base);
  }

 private:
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
  git_repository* repo = nullptr;
  if (git_repository_open(&repo, path.c_str()) != 0) return nullptr;
  return std::make_unique<LibgitRepository>(repo, files);
}

}  // namespace libgit2_status

}  // namespace quarn_search
