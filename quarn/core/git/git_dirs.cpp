/*
 * Finds a checkout's git and common directories by reading the disk layout, and keeps a
 * mutex-guarded registry of the ones seen. A `.git` entry leads to the git directory, whose
 * `commondir` leads to the shared one; each redirect read from a file is followed only if its
 * target looks like a git directory. The registry stores that result with an identity, so a
 * recreated directory can be told from the old one. Discovery for a base uses what the scan
 * already knows, and otherwise falls back to the disk only for repositories libgit2 fails to open.
 */
#include "quarn/core/git/git_dirs.h"

#include <git2.h>

#include <algorithm>

#include "common/path/home.h"
#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "platform/fs/file_type.h"
#include "platform/fs/fs.h"
#include "quarn/core/git/libgit2_init.h"

namespace quarn_search {

using platform::fs::FileSystem;

namespace {

// `.git` and `commondir` files come from the indexed tree: read at most this much of them.
constexpr size_t kMaxPointerFileBytes = 64 * 1024;

// The whole of a small regular file; nothing when it cannot be opened, a read fails or it is larger.
std::optional<std::string> read_small_file(FileSystem& files, const Path& path) {
  const int fd = files.open_regular(platform::fs::kWorkingDirectory, path.c_str(), false);
  if (fd < 0) return std::nullopt;
  // The extra byte exposes an oversized file: one of 65536 bytes leaves it unfilled and is
  // accepted, while a longer one fills it and is refused below.
  std::string data(kMaxPointerFileBytes + 1, '\0');
  size_t filled = 0;
  // A read may return fewer bytes than asked, so only a result of 0 counts as the end of the file.
  while (filled < data.size()) {
    const long n = files.read(fd, data.data() + filled, data.size() - filled);
    if (n < 0) {
      files.close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  files.close(fd);
  if (filled > kMaxPointerFileBytes) return std::nullopt;
  data.resize(filled);
  return data;
}

std::optional<Path> try_canonical(FileSystem& files, const Path& path) {
  auto p = files.canonical(path.c_str());
  if (!p) return std::nullopt;
  return Path(std::move(*p));
}

// The canonical form of `path`, or its cleaned form when canonicalisation fails.
Path canonical_or_clean(FileSystem& files, const Path& path) {
  if (auto p = try_canonical(files, path)) return std::move(*p);
  return common::path::clean(path.native());
}

}  // namespace

bool is_git_dir(const Path& dir, FileSystem* file_system) {
  FileSystem& files = platform::fs::or_system(file_system);
  if (!platform::fs::is_regular_file(files, (dir / "HEAD").c_str())) return false;
  if (platform::fs::is_directory(files, (dir / "objects").c_str())) return true;
  // The git directory of a linked work tree has no `objects` of its own; its `commondir` file
  // points to the directory that does.
  return platform::fs::is_regular_file(files, (dir / "commondir").c_str());
}

std::vector<Path> git_state_watch_dirs(const Path& git_dir, FileSystem* files) {
  // The paths are only joined, not checked, so `logs` or `info` may not exist. `info` is taken
  // from the common directory because linked work trees share it.
  return {git_dir, git_dir / "logs", git_dirs::read_common_dir(git_dir, files) / "info"};
}

std::optional<Path> resolve_subscription_dir(const std::string& dir, const Path& base, FileSystem* files) {
  namespace cp = common::path;
  Path p = cp::expand_tilde(dir);
  // An empty path means the base itself, which callers must keep apart from nullopt, meaning
  // outside.
  if (p.empty()) return Path();
  Path rel;
  if (p.is_relative()) {
    rel = p;
  } else if (auto stripped = cp::relative_to(p.native(), base.native())) {
    rel = *stripped;
  } else {
    // The path may reach the base through a symbolic link. With base /data/w and /l linking to
    // /data, /l/w/src resolves to /data/w/src and gives src. Only `p` is resolved here, so `base`
    // has to be canonical already for this to match.
    auto c = try_canonical(platform::fs::or_system(files), p);
    if (!c) return std::nullopt;
    auto again = cp::relative_to(c->native(), base.native());
    if (!again) return std::nullopt;
    rel = *again;
  }
  // Any ".." is refused before cleaning, so a/../b is rejected even though it would stay inside
  // the base.
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  return Path(cp::clean(rel.native()));
}

namespace git_dirs {

std::optional<Path> find_git_dir(const Path& work_tree, FileSystem* file_system) {
  FileSystem& files = platform::fs::or_system(file_system);
  Path dot_git = work_tree / ".git";
  const auto type = platform::fs::file_type(files, dot_git.c_str(), false);
  if (!type) return std::nullopt;
  // A real directory is returned as it stands, without the shape check that a redirect has to
  // pass.
  if (platform::fs::is_directory_type(*type)) return dot_git;
  if (!platform::fs::is_regular_type(*type)) return std::nullopt;
  auto text = read_small_file(files, dot_git);
  if (!text || !common::utf8::is_valid(*text)) return std::nullopt;
  constexpr std::string_view kPrefix = "gitdir:";
  if (!std::string_view(*text).starts_with(kPrefix)) return std::nullopt;
  // Trimming drops the space after the colon and the final newline, which would otherwise become
  // part of the path. A relative target is then taken from the work tree, while an absolute one
  // replaces it in the join.
  std::string_view target = common::utf8::trim_white_space(std::string_view(*text).substr(kPrefix.size()));
  // The file comes from the tree: follow it only to something shaped like a git directory.
  auto dir = try_canonical(files, work_tree / Path(std::string(target)));
  if (!dir || !is_git_dir(*dir, &files)) return std::nullopt;
  return dir;
}

Path read_common_dir(const Path& git_dir, FileSystem* file_system) {
  FileSystem& files = platform::fs::or_system(file_system);
  auto text = read_small_file(files, git_dir / "commondir");
  // An ordinary repository has no `commondir` file, so it ends here as its own common directory.
  if (!text || !common::utf8::is_valid(*text)) return git_dir;
  std::string_view target = common::utf8::trim_white_space(*text);
  // For a linked work tree, /r/.git/worktrees/x joined with ../.. becomes /r/.git.
  Path common = canonical_or_clean(files, git_dir / Path(std::string(target)));
  // Like a `.git` file, `commondir` is followed only to a git directory.
  return is_git_dir(common, &files) ? common : git_dir;
}

}  // namespace git_dirs

namespace ref_watches {

RefStorage ref_storage(const Path& common_dir) {
  ensure_libgit2();
  git_config* cfg = nullptr;
  RefStorage result = RefStorage::Files;
  // Only this one file is opened, so user and system configuration have no say. If it cannot be
  // opened or lacks the key, the answer stays Files.
  if (git_config_open_ondisk(&cfg, (common_dir / "config").c_str()) == 0) {
    // A live (non-snapshot) config object answers through the buffer form only.
    git_buf buf = GIT_BUF_INIT;
    if (git_config_get_string_buf(&buf, cfg, "extensions.refstorage") == 0) {
      std::string_view v(buf.ptr, buf.size);
      if (v.size() == 8 && common::utf8::ascii_iequals(v, "reftable")) result = RefStorage::Reftable;
    }
    git_buf_dispose(&buf);
    git_config_free(cfg);
  }
  return result;
}

}  // namespace ref_watches

namespace {

std::optional<GitDirIdentity> examine_identity(FileSystem& files, const Path& dir) {
  namespace field = platform::fs::stat_field;
  platform::fs::FileStat st;
  if (files.stat(platform::fs::kWorkingDirectory, dir.c_str(), true, field::kBasic | field::kBirth, st) != 0) return std::nullopt;
  GitDirIdentity id;
  id.device = static_cast<int64_t>(st.device);
  id.inode = st.inode;
  // Inode numbers can be reused, so the birth time separates a recreated directory from its
  // predecessor. Where the file system reports none, equality rests on device and inode; a birth
  // time on one side only makes the two differ.
  if (st.has(field::kBirth)) id.birth_time = {{st.btime.sec, st.btime.nsec}};
  return id;
}

}  // namespace

bool GitDirs::insert(const Path& git_dir, const Path& work_tree) {
  FileSystem& files = platform::fs::or_system(files_);
  // All disk reads happen before the lock is taken, so a slow file system does not hold up other
  // users of the registry.
  auto identity = examine_identity(files, git_dir);
  Path common = git_dirs::read_common_dir(git_dir, &files);
  Key key{common::path::clean(git_dir.native())};
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  // This has to be decided before the assignment below overwrites the stored identity.
  bool unchanged = it != map_.end() && it->second.second.identity && identity &&
                   *it->second.second.identity == *identity;
  map_[key] = {git_dir, GitDir{work_tree, std::move(common), identity}};
  return !unchanged;
}

std::optional<GitDir> GitDirs::find(const Path& git_dir) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(Key{common::path::clean(git_dir.native())});
  if (it == map_.end()) return std::nullopt;
  return it->second.second;
}

size_t GitDirs::remove_under(const Path& dir) {
  std::lock_guard lock(mu_);
  // Both paths are tested because they can lie far apart: removing /a/w must also drop an entry
  // whose git directory is /m/.git/worktrees/w.
  return std::erase_if(map_, [&](const auto& kv) {
    return common::path::starts_with(kv.second.first.native(), dir.native()) ||
           common::path::starts_with(kv.second.second.work_tree.native(), dir.native());
  });
}

// Returns a copy in no particular order, so callers can iterate without the lock while the
// registry changes.
std::vector<std::pair<Path, GitDir>> GitDirs::entries() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<Path, GitDir>> out;
  out.reserve(map_.size());
  for (const auto& [k, v] : map_) out.push_back(v);
  return out;
}

std::optional<std::pair<Path, GitDir>> GitDirs::owner_of(const Path& path) const {
  std::string dir = common::path::clean(path.native());
  std::lock_guard lock(mu_);
  // The parent is taken before the first look-up, which keeps `path` itself from matching. With
  // /r/.git registered, /r/.git/refs/heads tries /r/.git/refs, then finds /r/.git. Climbing
  // upwards makes the first hit the nearest.
  while (auto parent = common::path::parent(dir)) {
    dir = std::string(*parent);
    if (auto it = map_.find(Key{dir}); it != map_.end()) return it->second;
  }
  return std::nullopt;
}

size_t GitDirs::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

std::optional<RepoDirs> discover_repo_dirs(const Path& base, bool git_disabled,
                                           const std::optional<KnownRepository>& known, GitDirs* seed,
                                           FileSystem* file_system) {
  if (git_disabled) return std::nullopt;
  FileSystem& files = platform::fs::or_system(file_system);
  if (known) {
    RepoDirs dirs{common::path::clean(known->git_dir.native()), common::path::clean(known->work_tree.native()),
                  canonical_or_clean(files, git_dirs::read_common_dir(known->git_dir, &files))};
    if (seed) {
      // The key comes from find_git_dir rather than from known->git_dir, so that it agrees with
      // keys registered elsewhere.
      if (auto g = git_dirs::find_git_dir(known->work_tree, &files)) seed->insert(*g, known->work_tree);
    }
    return dirs;
  }
  ensure_libgit2();
  git_repository* repo = nullptr;
  int rc = git_repository_open_ext(&repo, base.c_str(), GIT_REPOSITORY_OPEN_FROM_ENV, "");
  // Only the return code matters, so the handle is released at once.
  if (repo) git_repository_free(repo);
  // The disk fallback is for repositories that exist but cannot be opened. Success, no repository
  // and an ownership refusal all end here with nothing.
  if (rc == 0 || rc == GIT_ENOTFOUND || rc == GIT_EOWNER) return std::nullopt;

  // libgit2 could not open it (reftable storage, for one): find the checkout from the on-disk layout.
  Path dir = common::path::clean(base.native());
  std::optional<Path> found;
  while (true) {
    // The climb stops at the first `.git` of whatever type. If that one turns out to be unusable,
    // no outer checkout is tried.
    if (platform::fs::file_type(files, (dir / ".git").c_str(), false)) {
      found = dir;
      break;
    }
    // A root such as "/" has no relative part, which ends the climb.
    if (!dir.has_relative_path()) break;
    dir = dir.parent_path();
  }
  if (!found) return std::nullopt;
  auto git_dir = git_dirs::find_git_dir(*found, &files);
  if (!git_dir) return std::nullopt;
  Path common = git_dirs::read_common_dir(*git_dir, &files);
  // A repository with ordinary file refs that libgit2 could not open failed for some other reason
  // and is given up.
  if (!is_git_dir(*git_dir, &files) || ref_watches::ref_storage(common) == ref_watches::RefStorage::Files) {
    return std::nullopt;
  }
  std::optional<Path> dot_git_file;
  if (const auto type = platform::fs::file_type(files, (*found / ".git").c_str(), false); type && platform::fs::is_regular_type(*type)) {
    dot_git_file = *found / ".git";
  }
  git_dirs::TrustEnvironment trust = git_dirs::TrustEnvironment::from_process();
  // The trust check must see the same file system as the look-ups above, or a substituted one
  // would be bypassed.
  trust.files = &files;
  if (!git_dirs::is_safe_directory(*found, dot_git_file, *git_dir, trust)) return std::nullopt;
  return RepoDirs{*git_dir, *found, common};
}

}  // namespace quarn_search
