/*
 * Sorts the paths of an event batch into the follow-up work git needs: statuses to refresh, trees
 * to walk again and git directories that appeared. Each path runs through several independent
 * tests in turn, so one path can add to more than one result. Tests for the index's own repository
 * use the record passed in, while nested ones are looked up in the picker's registry. Removals
 * prune that registry before the lookups, so later tests see it without the removed directories.
 */
#include "quarn/core/watcher/git_changes.h"

#include <sys/stat.h>

#include "common/path/path.h"
#include "quarn/core/git/git_dirs.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/walk/ignore_rules.h"

namespace quarn_search::git_changes {

namespace cp = common::path;
using Path = std::filesystem::path;
using quarn_debouncer::RemoveKind;

namespace {

constexpr std::string_view kTarget = "quarn_search::watch::git_changes";

bool is_dir(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_no_follow(const Path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool inside(const Path& p, const Path& dir) { return cp::starts_with(p.native(), dir.native()); }

}  // namespace

// Compares the whole relative path, not its last component: "logs/HEAD" matches but
// "refs/remotes/origin/HEAD" does not. An absent path, meaning one outside the git directory, is
// never a state file.
bool is_git_state_file(std::optional<std::string_view> rel) {
  if (!rel) return false;
  const std::string clean = cp::clean(*rel);
  for (std::string_view name : {"index", "index.lock", "HEAD", "logs/HEAD", "MERGE_HEAD", "CHERRY_PICK_HEAD",
                                "REVERT_HEAD"}) {
    if (clean == name) return true;
  }
  return false;
}

GitChanges scan_git_changes(const SharedFilePicker& picker, const std::vector<quarn_debouncer::Event>& events,
                            const std::string& base, const RepositoryRecord* repository, bool disable_git) {
  GitChanges out;
  if (disable_git) return out;
  std::optional<Path> own_common;
  // Read once per batch, since the exclude test below compares it with many paths. In a linked
  // worktree the exclude file sits under the common directory, not under the worktree's own git
  // directory.
  if (repository) own_common = git_dirs::read_common_dir(repository->git_dir);

  for (const auto& e : events) {
    // A removal of kind Any or Other may have been a directory, so only an explicit File removal
    // is ruled out.
    const bool dir_removal = e.kind.is_remove() && e.kind.remove != RemoveKind::File;
    for (const auto& raw : e.paths) {
      Path p(raw);
      if (dir_removal) picker.forget_git_dirs_under(p);
      const std::string name = p.filename().string();

      // State files of the index's own repository.
      if (repository) {
        Path q = p;
        if (repository->base_alias) {
          const auto& [from, to] = *repository->base_alias;
          // With an alias from /a to /b, /a/.git/HEAD becomes /b/.git/HEAD and can match git_dir.
          // An empty rest yields `to` itself, because joining an empty path would append a
          // separator.
          if (auto rest = cp::relative_to(q.native(), from.native())) q = rest->empty() ? to : to / *rest;
        }
        if (auto rel = cp::relative_to(q.native(), repository->git_dir.native()); rel && is_git_state_file(*rel)) {
          out.state_file_changed = true;
          out.status_work_trees.insert(repository->work_tree);
        }
      } else if (name == "HEAD" || name == "index" || name == "index.lock" || name == "MERGE_HEAD" ||
                 name == "CHERRY_PICK_HEAD" || name == "REVERT_HEAD") {
        // A registered nested repository's state file.
        if (auto dirs = picker.git_dirs()) {
          // Reached only when the index has no repository of its own. The name filter above spares
          // the registry scan for unrelated files; logs/HEAD passes it because its last component
          // is HEAD.
          for (const auto& [git_dir, entry] : dirs->entries()) {
            auto rel = cp::relative_to(p.native(), git_dir.native());
            if (rel && is_git_state_file(*rel)) out.status_work_trees.insert(entry.work_tree);
          }
        }
      }

      // Exclude rules.
      if (name == "exclude" && p.parent_path().filename() == "info") {
        // For /r/.git/info/exclude this is /r/.git.
        const Path common = p.parent_path().parent_path();
        std::optional<Path> work_tree;
        std::optional<Path> git_dir;
        if (repository && own_common && cp::equal(common.native(), own_common->native())) {
          work_tree = repository->work_tree;
        } else if (auto dirs = picker.git_dirs()) {
          for (const auto& [g, entry] : dirs->entries()) {
            if (cp::equal(entry.common_dir.native(), common.native())) {
              work_tree = entry.work_tree;
              git_dir = g;
              break;
            }
          }
        }
        if (work_tree) {
          std::optional<walk::rules::IgnoreSourceState> stored;
          {
            // The guard's scope ends before the file is compared, so the read lock is not held
            // during that check. No recorded stamp leaves `stored` empty.
            auto guard = picker.read();
            if (guard && *guard) {
              const auto& sources = (*guard)->sync().ignore_sources;
              if (auto it = sources.find(p.string()); it != sources.end()) stored = it->second.state;
            }
          }
          if (walk::rules::ignore_file_changed(stored, p)) {
            QLOG_INFO(kTarget, "Exclude rules changed; walking the tree", {{"path", p}});
            out.walk_roots.push_back(*work_tree);
            if (git_dir) {
              // `git_dir` is set only for a repository found through the registry. The registry is
              // fetched again here, and the entry is put back only if it has since gone.
              if (auto dirs = picker.git_dirs(); dirs && !dirs->find(*git_dir)) {
                out.git_dirs_changed |= dirs->insert(*git_dir, *work_tree);
              }
            }
          }
        }
      }

      // A new checkout in a folder the index holds.
      if (name == ".git") {
        const Path d = p.parent_path();
        const bool own = repository && cp::equal(d.native(), repository->work_tree.native());
        bool held = false;
        // The cheap prefix test comes first, so the read lock is taken only for folders under the
        // base. The index's own work tree is excluded, as its .git is not a new checkout.
        if (!own && cp::starts_with(d.native(), base)) {
          auto guard = picker.read();
          held = guard && *guard && (*guard)->has_dir(d.native());
        }
        // The link itself is tested, so any kind of .git entry counts, while an event for one that
        // has just been deleted reports nothing.
        if (held && exists_no_follow(p)) out.state_changes.push_back({GitStateChange::Kind::NewCheckout, d});
      }

      // A git directory gaining its logs or info folder.
      if ((name == "logs" || name == "info") && is_git_dir(p.parent_path()) && is_dir(p)) {
        // The folder must exist now, so its removal is not reported. The recorded path is the git
        // directory: /r/.git/logs yields /r/.git.
        out.state_changes.push_back({name == "logs" ? GitStateChange::Kind::LogsAppeared
                                                    : GitStateChange::Kind::InfoAppeared,
                                     p.parent_path()});
      }
    }
  }
  (void)inside;
  return out;
}

}  // namespace quarn_search::git_changes
