#include "quarn/core/git/repository.h"

#include <git2.h>

#include <mutex>

#include "common/path/path.h"
#include "quarn/core/git/git_dirs.h"
#include "quarn/core/git/text_util.h"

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

class LibgitRepository final : public RepositoryOps {
 public:
  explicit LibgitRepository(git_repository* repo) : repo_(repo) {}
  ~LibgitRepository() override { git_repository_free(repo_); }

  bool is_ignored(const Path& path) const override {
    const std::string& s = path.native();
    if (s.find('\0') != std::string::npos) return false;
    int ignored = 0;
    if (git_ignore_path_is_ignored(&ignored, repo_, s.c_str()) != 0) return false;
    return ignored == 1;
  }

 private:
  git_repository* repo_;
};

Path strip_trailing_slash(const char* p) {
  std::string s(p);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return Path(s);
}

}  // namespace

namespace libgit2_status {

std::optional<RepositoryRecord> discover_repository(const Path& path) {
  init_libgit2_options();
  std::error_code ec;
  Path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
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

std::unique_ptr<RepositoryOps> open_repository(const Path& path) {
  init_libgit2_options();
  git_repository* repo = nullptr;
  if (git_repository_open(&repo, path.c_str()) != 0) return nullptr;
  return std::make_unique<LibgitRepository>(repo);
}

}  // namespace libgit2_status

}  // namespace quarn_search
