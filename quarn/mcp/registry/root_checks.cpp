/*
 * Turns a requested directory into a canonical path with its git facts, and decides whether an
 * index rooted higher up can stand in for one rooted at that directory. The probe filled while a
 * scope is resolved is later compared and updated in place by the refresh, so it carries the state
 * between the two. Coverage is judged from the cheapest test to the dearest: path arithmetic, then
 * ignore files on disk, then a lookup under the picker's read lock.
 */
#include "quarn/mcp/registry/root_checks.h"

#include <git2.h>

#include <cerrno>

#include "common/path/path.h"
#include "platform/fs/fs.h"
#include "platform/fs/resolve.h"
#include "quarn/core/error/error.h"
#include "common/utf8/utf8.h"
#include "quarn/core/git/repository.h"
#include "quarn/core/index/path_utils.h"
#include "quarn/core/index/relative_dir.h"
#include "quarn/core/walk/ignore_rules.h"
#include "quarn/mcp/registry/options.h"

namespace quarn_mcp::registry {

using quarn_service::ServiceError;

namespace {

// What stat says of `path` (an empty path names nothing: -ENOENT).
int stat_path(const std::string& path, bool follow, platform::fs::FileStat& st) {
  if (path.empty()) return -ENOENT;
  return platform::fs::system().stat(platform::fs::kWorkingDirectory, path.c_str(), follow,
                                     platform::fs::stat_field::kType, st);
}

bool entry_exists(const std::string& path) {
  // Not following links means a dangling symlink still counts as an entry. Any stat failure reads
  // as absent.
  platform::fs::FileStat st;
  return stat_path(path, /*follow=*/false, st) == 0;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // The root keeps its single slash: "/" and ".git" give "/.git", not "//.git".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::expected<std::string, quarn_search::IoError> real_path(std::string_view requested) {
  const std::string text(requested);
  // c_str() would end at the NUL, so "a\0b" would resolve as "a", a different path from the one
  // requested.
  if (text.find('\0') != std::string::npos)
    return std::unexpected(quarn_search::IoError::custom("file name contained an unexpected NUL byte", EINVAL));
  auto resolved = platform::fs::real_path(text.c_str());
  if (!resolved) return std::unexpected(quarn_search::IoError::from_errno(resolved.error()));
  return std::move(*resolved);
}

}  // namespace

std::expected<ResolvedScope, ServiceError> resolve_session_scope(std::string_view requested,
                                                                 const quarn_service::IndexOptions& options) {
  auto canonical = real_path(requested);
  if (!canonical) return std::unexpected(ServiceError::scope(std::string(requested), canonical.error().display()));
  platform::fs::FileStat st;
  if (stat_path(*canonical, /*follow=*/true, st) != 0 || !st.is_directory()) {
    return std::unexpected(ServiceError::scope(std::string(requested), "not a directory"));
  }
  // Checked on the canonical path, so a symlink or ".." that leads to a refused directory is
  // judged by where it ends up.
  if (!quarn_search::path_utils::validate_base_path(*canonical, options.enable_root_scan, options.enable_home_scan)) {
    return std::unexpected(ServiceError::scope_refused(*canonical));
  }
  ResolvedScope out;
  out.canonical = std::move(*canonical);
  if (options.disable_git) {
    out.probe.git_disabled = true;
  } else {
    out.probe.marker = find_git_marker(out.canonical);
    out.probe.repository = discover_work_tree(out.canonical);
  }
  return out;
}

// Returns the directory that holds the entry, not the entry: for /a/b/c with only /a/.git present,
// the result is /a.
std::optional<std::string> find_git_marker(std::string_view path) {
  std::string dir = common::path::clean(path);
  for (;;) {
    if (entry_exists(join(dir, ".git"))) return dir;
    auto up = common::path::parent(dir);
    // A parent equal to the directory itself also ends the climb; without that test the loop could
    // spin at the root.
    if (!up || *up == dir) return std::nullopt;
    dir = std::string(*up);
  }
}

std::optional<std::string> discover_work_tree(std::string_view path) {
  quarn_search::init_libgit2_options();
  const std::string start(path);
  git_buf found = GIT_BUF_INIT;
  if (git_repository_discover(&found, start.c_str(), /*across_fs=*/1, /*ceiling_dirs=*/nullptr) != 0) {
    git_buf_dispose(&found);
    return std::nullopt;
  }
  git_repository* repo = nullptr;
  const int rc = git_repository_open(&repo, found.ptr);
  // Released before rc is looked at, so success and failure both free the buffer.
  git_buf_dispose(&found);
  if (rc != 0) return std::nullopt;
  std::optional<std::string> out;
  // A bare repository has no work tree, so the pointer is null and the result stays empty.
  if (const char* workdir = git_repository_workdir(repo)) {
    if (auto canonical = real_path(workdir)) out = std::move(*canonical);
  }
  git_repository_free(repo);
  return out;
}

bool refresh_repository_probe(RepositoryProbe& probe, std::string_view scope) {
  if (probe.git_disabled) return false;
  auto marker = find_git_marker(scope);
  if (same_repository(marker, probe.marker)) return false;
  // Stored before git is consulted, so a later call with the same marker returns false early. A
  // true result is therefore reported once, and the caller has to act on it then.
  probe.marker = std::move(marker);
  auto repository = discover_work_tree(scope);
  // Must be computed before the next line overwrites the old repository.
  const bool changed = !same_repository(repository, probe.repository);
  probe.repository = std::move(repository);
  return changed;
}

bool ignore_rules_carry_over(const SharedIndex& index, std::string_view relative) {
  // The index's own root passes even with extra ignore rules, since no directory lies between.
  if (relative.empty()) return true;
  if (!index.options.extra_ignore.empty()) return false;
  if (index.repository) return true;
  const bool git = !index.options.disable_git;
  const bool ignore_files = !index.options.disable_ignore_files;
  if (git && !quarn_search::ignore::subtree_keeps_ignored_dirs(std::string(relative))) return false;
  auto blocked = [&](const std::string& dir) {
    return (git && entry_exists(join(dir, ".gitignore"))) || (ignore_files && entry_exists(join(dir, ".ignore")));
  };
  // With root /r and relative a/b, the directories tested are /r, /r/a and /r/a/b; one ignore file
  // in any of them is enough to refuse.
  std::string dir = index.root;
  if (blocked(dir)) return false;
  common::path::Components parts(relative);
  while (auto c = parts.next()) {
    if (c->kind != common::path::Kind::Normal) return false;
    dir = join(dir, c->text);
    if (blocked(dir)) return false;
  }
  return true;
}

bool index_covers_path(const SharedIndex& index, std::string_view path) {
  auto relative = quarn_search::scope::index_relative_dir(index.root, path);
  if (!relative) return false;
  // Returns before the picker is read, so the root counts as covered even while the slot is still
  // empty.
  if (relative->empty()) return true;
  if (!ignore_rules_carry_over(index, *relative)) return false;
  auto guard = index.picker.read();
  if (!guard || !*guard) return false;
  const auto& sync = (*guard)->sync();
  const auto pos = sync.find_dir(*relative);
  // The bound is tested before get, and a directory marked deleted counts as not covered.
  return pos && *pos < sync.dirs->len() && !sync.dirs->get(*pos).is_deleted();
}

std::string path_text(std::string_view path) {
  std::string text = common::utf8::to_lossy(path);
  // Working byte by byte is sound because in UTF-8 a backslash byte never occurs inside a
  // multi-byte character.
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

}  // namespace quarn_mcp::registry
