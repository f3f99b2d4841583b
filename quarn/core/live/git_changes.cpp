/*
 * Turns a batch of file events into one record of what the index must refresh in its git state,
 * and announces work trees whose git state may have changed while nobody watched. The scan takes
 * each path in turn and matches it against the followed repositories of a ref-watch snapshot, then
 * against state files, exclude rules, new checkouts and new folders of a git directory. Reference
 * findings are first gathered as candidates and enter the record only after the last event, once
 * ignored or vanished work trees are filtered out. Picker read locks are held just for a lookup.
 */
#include "quarn/core/live/git_changes.h"

#include <algorithm>

#include "common/path/path.h"
#include "quarn/core/git/git_dirs.h"
#include "quarn/core/git/status_worker.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/walk/ignore_rules.h"
#include "quarn/core/live/background_watcher.h"
#include "platform/fs/file_type.h"

namespace quarn_search::git_changes {

namespace cp = common::path;
using Path = std::filesystem::path;
using quarn_debouncer::ModifyKind;
using quarn_debouncer::RemoveKind;
using platform::fs::FileSystem;

namespace {

constexpr std::string_view kTarget = "quarn_search::watch::git_changes";

bool is_dir(FileSystem& files, const Path& p) { return platform::fs::is_directory(files, p.c_str()); }

// Looks at a symbolic link itself, so a dangling link still counts as present.
bool exists_no_follow(FileSystem& files, const Path& p) {
  return platform::fs::file_type(files, p.c_str(), false).has_value();
}

bool inside(const Path& p, const Path& dir) { return cp::starts_with(p.native(), dir.native()); }
bool same(const Path& a, const Path& b) { return cp::equal(a.native(), b.native()); }

// The components of a path without its root: "/a/b" gives {"a", "b"}. The results are views, so
// the text behind `rel` must outlive them.
std::vector<std::string_view> parts(std::string_view rel) {
  std::vector<std::string_view> out;
  cp::Components it(rel);
  while (auto c = it.next())
    if (c->kind != cp::Kind::Root) out.push_back(c->text);
  return out;
}

// Whether the components of `rel` are `suffix` or end with it.
bool ends_with(const std::vector<std::string_view>& rel, std::initializer_list<std::string_view> suffix) {
  // Needed before the subtraction below: with a longer suffix the start iterator would lie before
  // `rel.begin()`.
  if (rel.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), rel.end() - static_cast<std::ptrdiff_t>(suffix.size()));
}

bool begins_with(const std::vector<std::string_view>& rel, std::initializer_list<std::string_view> prefix) {
  if (rel.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), rel.begin());
}

// "x.lock" (not ".lock" alone, not "..").
bool is_lock_file(std::string_view name) {
  if (name == "..") return false;
  // The last dot decides: "index.lock" has it at 5 and leaves "lock", so it matches; "a.lock.txt"
  // leaves "txt" and does not.
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "lock";
}

// The reference, worktree and reftable changes one path under a followed repository stands for.
void followed_analysis(FileSystem& files, const ref_watches::RefWatchSnapshot& refs, const Path& p,
                       const std::string& base,
                       bool plain_modification, GitChanges& out, std::vector<Path>& ref_candidates,
                       std::vector<std::pair<Path, Path>>& pair_candidates) {
  const auto& followed = *refs.followed;
  // Three sorts of path go on: those outside the base, those with a `.git` component and, when the
  // snapshot's `inside` is set, those in the common directory of a followed repository. Lock files
  // stop here too, so `refs/heads/main.lock` yields nothing while `refs/heads/main` goes on.
  bool applies = !cp::starts_with(p.native(), base);
  if (!applies) {
    for (auto part : parts(p.native())) applies |= part == ".git";
  }
  if (!applies && refs.inside) {
    applies = std::any_of(followed.begin(), followed.end(), [&](const auto& f) { return inside(p, f.common_dir); });
  }
  if (!applies || is_lock_file(cp::file_name(p.native()))) return;

  // Does not stop at the first match: a main checkout and its linked work trees share one common
  // directory, so a branch change there concerns each of them.
  for (const auto& f : followed) {
    if (cp::file_name(p.native()) == "HEAD" && same(p.parent_path(), f.git_dir)) ref_candidates.push_back(f.work_tree);
    if (auto rest = cp::relative_to(p.native(), f.common_dir.native())) {
      const auto r = parts(*rest);
      bool ref_change = false;
      if (f.reftable) {
        // With reftable storage only the list file counts; `packed-refs` and the files below
        // `refs` are tested for the other format alone.
        ref_change = ends_with(r, {"reftable", "tables.list"});
      } else if (ends_with(r, {"packed-refs"})) {
        ref_change = true;
      } else if (begins_with(r, {"refs", "heads"}) || begins_with(r, {"refs", "tags"}) ||
                 begins_with(r, {"refs", "remotes"})) {
        // A directory below refs merely modified (its entries changed) is no reference change.
        const auto type = plain_modification ? platform::fs::file_type(files, p.c_str(), false) : std::nullopt;
        // `type` is empty unless the event is a plain modification, so creations and removals
        // count. So does a modified path that is already gone.
        ref_change = !(type && platform::fs::is_directory_type(*type));
      }
      if (ref_change || ends_with(r, {"config"})) ref_candidates.push_back(f.work_tree);

      if (!r.empty() && r[0] == "worktrees") {
        if (r.size() == 1) {
          out.ref_watches_stale = true;  // the first worktree made (or the last one pruned)
        } else if (r.size() == 2) {
          // One linked work tree's admin directory was touched. The list is a plain vector, so the
          // path is added once for each followed repository sharing this common directory.
          out.worktree_admin_paths.push_back(p);
          out.ref_watches_stale = true;
        } else {
          // Drops `worktrees` and the name: {"worktrees", "wt", "logs", "HEAD"} leaves {"logs",
          // "HEAD"}, which ends with `HEAD` and so counts as a head change of `wt`.
          const std::vector<std::string_view> rest3(r.begin() + 2, r.end());
          if (f.reftable && rest3.size() == 1 && rest3[0] == "reftable") out.ref_watches_stale = true;
          const bool linked_head =
              f.reftable ? ends_with(rest3, {"reftable", "tables.list"}) : ends_with(rest3, {"HEAD"});
          if (linked_head) {
            const Path admin = f.common_dir / "worktrees" / std::string(r[1]);
            // Pairs the work tree whose git directory is this admin directory with the work tree
            // of `f`. A linked work tree that is not followed yields no pair.
            for (const auto& g : followed) {
              if (same(g.git_dir, admin) && inside(p, g.git_dir)) pair_candidates.emplace_back(g.work_tree, f.work_tree);
            }
          }
        }
      }
    }
    // A linked work tree has a git directory of its own besides the common one, so its paths are
    // tested a second time here. Where both blocks match, the duplicate candidate vanishes when
    // the result sets are filled.
    if (auto rest = cp::relative_to(p.native(), f.git_dir.native())) {
      const auto s = parts(*rest);
      if (ends_with(s, {"reftable", "tables.list"})) ref_candidates.push_back(f.work_tree);
      if (ends_with(s, {"reftable"})) out.ref_watches_stale = true;
    }
  }
}

}  // namespace

bool is_git_state_file(std::optional<std::string_view> rel) {
  if (!rel) return false;
  // Compared as a whole relative path, so `logs/HEAD` matches and `refs/remotes/origin/HEAD` does
  // not.
  const std::string clean = cp::clean(*rel);
  for (std::string_view name : {"index", "index.lock", "HEAD", "logs/HEAD", "MERGE_HEAD", "CHERRY_PICK_HEAD",
                                "REVERT_HEAD"}) {
    if (clean == name) return true;
  }
  return false;
}

std::optional<ref_watches::RefWatchSnapshot> watch_snapshot(const SharedFilePicker& picker) {
  std::shared_ptr<live::Watches> watches;
  {
    // Copies the shared pointer under the picker lock and takes the snapshot after its release;
    // the pointer keeps the watches alive meanwhile.
    auto guard = picker.read();
    if (!guard || !*guard) return std::nullopt;
    if (BackgroundWatcher* handle = (*guard)->background_watcher()) watches = handle->watches();
  }
  if (!watches || !watches->refs) return std::nullopt;
  return ref_watches::snapshot(*watches->refs);
}

bool watches_cover(const ref_watches::RefWatchSnapshot* refs, const std::string& base,
                   const std::optional<Path>& own_git_dir, const Path& path) {
  if (refs && !cp::starts_with(path.native(), base)) {
    // The private git directory of a linked work tree, one that differs from its common directory,
    // is kept out of the root test even if a watched root contains it.
    const bool in_linked = std::any_of(refs->followed->begin(), refs->followed->end(), [&](const auto& f) {
      return !same(f.git_dir, f.common_dir) && inside(path, f.git_dir);
    });
    if (!in_linked) {
      for (const auto& root : *refs->watched_roots) {
        // A non-recursive root sees only its direct entries: `/r/.git` covers `/r/.git/HEAD` but
        // not `/r/.git/logs/HEAD`.
        if (root.recursive ? inside(path, root.path) : same(path.parent_path(), root.path)) return true;
      }
    }
  }
  if (!own_git_dir) return false;
  // Direct entries of the index's own git directory count as covered even without a snapshot;
  // `info` is the exception.
  return same(path.parent_path(), *own_git_dir) && cp::file_name(path.native()) != "info";
}

GitChanges scan_git_changes(const SharedFilePicker& picker, const std::vector<quarn_debouncer::Event>& events,
                            const std::string& base, const RepositoryRecord* repository, bool disable_git,
                            const ref_watches::RefWatchSnapshot* refs, const walk::IgnoreCheckContext* ignore,
                            FileSystem* file_system) {
  GitChanges out;
  if (disable_git) return out;
  FileSystem& files = platform::fs::or_system(file_system);
  std::optional<Path> own_common;
  std::optional<Path> own_git_dir;
  if (repository) {
    own_common = git_dirs::read_common_dir(repository->git_dir, &files);
    own_git_dir = repository->git_dir;
  }
  // True when the repository's git directory points to a common directory elsewhere, as in a
  // linked work tree. It implies that `own_common` is set, which `keep` below relies on.
  const bool separate_common = own_common && !same(*own_common, repository->git_dir);
  // The coverage test reads the watched roots; the followed analysis needs followed repositories.
  const ref_watches::RefWatchSnapshot* roots = refs;
  const ref_watches::RefWatchSnapshot* followed = refs && !refs->followed->empty() ? refs : nullptr;
  std::vector<Path> ref_candidates;
  std::vector<std::pair<Path, Path>> pair_candidates;

  for (const auto& e : events) {
    // A removal of unspecified kind counts too, since it may have taken a directory with git
    // directories below it.
    const bool dir_removal = e.kind.is_remove() && e.kind.remove != RemoveKind::File;
    const bool plain_modification = e.kind.tag == quarn_debouncer::KindTag::Modify && e.kind.modify != ModifyKind::Name;
    for (const auto& raw : e.paths) {
      Path p(raw);
      if (followed) followed_analysis(files, *followed, p, base, plain_modification, out, ref_candidates, pair_candidates);
      // Comes before the registry lookups below, so that they no longer find git directories under
      // the removed path.
      if (dir_removal) picker.forget_git_dirs_under(p);
      const std::string name = p.filename().string();

      // State files of the index's own repository.
      if (repository) {
        Path q = p;
        // Events may use the alias spelling of the base, which would not match `git_dir`. With the
        // alias `/link` to `/real`, `/link/.git/HEAD` becomes `/real/.git/HEAD`. An empty
        // remainder takes `to` as it is, because joining an empty path would add a trailing
        // separator.
        if (repository->base_alias) {
          const auto& [from, to] = *repository->base_alias;
          if (auto rest = cp::relative_to(q.native(), from.native())) q = rest->empty() ? to : to / *rest;
        }
        if (auto rel = cp::relative_to(q.native(), repository->git_dir.native()); rel && is_git_state_file(*rel)) {
          out.state_file_changed = true;
          out.status_work_trees.insert(repository->work_tree);
        }
      } else if ((name == "HEAD" || name == "index" || name == "index.lock" || name == "MERGE_HEAD" ||
                  name == "CHERRY_PICK_HEAD" || name == "REVERT_HEAD") &&
                 !watches_cover(roots, base, own_git_dir, p)) {
        // A registered nested repository's state file.
        if (auto dirs = picker.git_dirs()) {
          if (auto owner = dirs->owner_of(p)) {
            // The file name alone is not enough, as a `HEAD` also occurs below `refs/remotes`; the
            // path relative to the owning git directory decides.
            auto rel = cp::relative_to(p.native(), owner->first.native());
            if (rel && is_git_state_file(*rel)) out.status_work_trees.insert(owner->second.work_tree);
          }
        }
      }

      // Exclude rules.
      if (name == "exclude" && p.parent_path().filename() == "info") {
        // `<common>/info/exclude` lies two levels below the common directory, and that directory
        // links the file to a work tree: the index's own repository is tried first, then the
        // registry.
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
          // Stays empty when the index has no stamp for this file. The stamp is copied out so that
          // the file check below runs without the picker lock.
          std::optional<walk::rules::IgnoreSourceState> stored;
          {
            auto guard = picker.read();
            if (guard && *guard) {
              const auto& sources = (*guard)->sync().ignore_sources;
              if (auto it = sources.find(p.string()); it != sources.end()) stored = it->second.state;
            }
          }
          if (walk::rules::ignore_file_changed(stored, p, &files)) {
            QLOG_INFO(kTarget, "Exclude rules changed; walking the tree", {{"path", p}});
            out.walk_roots.push_back(*work_tree);
            if (git_dir) {
              if (auto dirs = picker.git_dirs(); dirs && !dirs->find(*git_dir)) {
                // Or-ing keeps a true from an earlier event when this insert reports no change.
                out.git_dirs_changed |= dirs->insert(*git_dir, *work_tree);
              }
            }
          }
        }
      }

      // A new checkout in a folder the index holds.
      if (name == ".git" && !watches_cover(roots, base, own_git_dir, p)) {
        const Path d = p.parent_path();
        const bool own = repository && cp::equal(d.native(), repository->work_tree.native());
        bool held = false;
        // The index's own work tree is no new checkout, and a folder outside the base or not held
        // is not reported. The lock ends with this block, before the stat.
        if (!own && cp::starts_with(d.native(), base)) {
          auto guard = picker.read();
          held = guard && *guard && (*guard)->has_dir(d.native());
        }
        // `.git` may be a directory, a file or a link. The existence test drops events that tell
        // of its removal.
        if (held && exists_no_follow(files, p)) out.state_changes.push_back({GitStateChange::Kind::NewCheckout, d});
      }

      // A git directory gaining its logs or info folder.
      if ((name == "logs" || name == "info") && is_git_dir(p.parent_path(), &files) && is_dir(files, p)) {
        // Reached only if the folder exists now, so its removal reports nothing. The recorded path
        // is the git directory, not the new folder.
        out.state_changes.push_back({name == "logs" ? GitStateChange::Kind::LogsAppeared
                                                    : GitStateChange::Kind::InfoAppeared,
                                     p.parent_path()});
      }
    }
  }

  // Work trees under the base that the index disregards (ignored, or gone and not held) are not told.
  auto disregarded = [&](const Path& w) {
    if (cp::starts_with(w.native(), base)) {
      if (!exists_no_follow(files, w)) {
        // A missing work tree is settled here without the ignore rules: it still matters only
        // while the index holds its directory. A picker that is gone holds nothing.
        auto guard = picker.read();
        return !(guard && *guard && (*guard)->has_dir(w.native()));
      }
    }
    return ignore && walk::is_path_ignored(*ignore, w);
  };
  auto keep = [&](const Path& w) { return (separate_common && same(w, *own_common)) || !disregarded(w); };
  for (const auto& w : ref_candidates)
    if (keep(w)) out.ref_work_trees.insert(w);
  // A pair is judged by its linked work tree alone; the second path is not tested.
  for (const auto& pair : pair_candidates)
    if (keep(pair.first)) out.linked_ref_pairs.insert(pair);
  return out;
}

void announce_unseen_git_state(const SharedFilePicker& picker, bool skip, const std::string& base,
                               const RepositoryRecord* repository, const std::optional<std::vector<Path>>& interest,
                               const std::shared_ptr<ScmStatusWorker>& worker) {
  if (skip) return;
  std::vector<std::pair<Path, GitDir>> kept;
  if (auto dirs = picker.git_dirs()) {
    for (auto& [git_dir, entry] : dirs->entries()) {
      if (!cp::starts_with(entry.work_tree.native(), base)) continue;
      // Containment counts both ways. With `/b/x` as the only directory of interest, checkouts at
      // `/b` and `/b/x/y` stay and `/b/z` is passed over. An empty list matches no checkout,
      // unlike no list at all, which keeps every one under the base.
      if (interest && std::none_of(interest->begin(), interest->end(), [&](const Path& d) {
            return inside(entry.work_tree, d) || inside(d, entry.work_tree);
          }))
        continue;
      kept.emplace_back(git_dir, std::move(entry));
    }
  }
  std::shared_ptr<live::Watches> watches;
  {
    auto guard = picker.read();
    if (guard && *guard) {
      if (BackgroundWatcher* handle = (*guard)->background_watcher()) watches = handle->watches();
    }
  }
  std::vector<std::string> texts;
  for (const auto& [g, entry] : kept) texts.push_back(entry.work_tree.native());
  if (repository) texts.push_back(repository->work_tree.native());
  if (watches && watches->refs) {
    if (auto s = ref_watches::snapshot(*watches->refs)) {
      for (const auto& f : *s->followed) texts.push_back(f.work_tree.native());
    }
  }
  if (texts.empty()) return;
  // One work tree can come from the registry, the index's repository and the followed list at
  // once; merging them announces it a single time.
  const std::vector<std::string> work_trees = cp::sorted_unique(std::move(texts));
  std::string listed;
  for (const auto& w : work_trees) listed += (listed.empty() ? "" : ", ") + w;
  QLOG_INFO(kTarget, "Announcing git state that may have changed unseen", {{"work_trees", listed}});

  auto inner = picker.inner();
  for (const auto& w : work_trees) live::notify_other_listeners(*inner, w);
  if (worker && repository &&
      std::any_of(work_trees.begin(), work_trees.end(), [&](const std::string& w) {
        return cp::equal(w, repository->work_tree.native());
      }))
    worker->request_full_rescan();

  bool sent = false;
  if (watches && watches->refs) {
    std::vector<Path> rewatch;
    if (repository) {
      // Looked up again from the work tree, so the path asked for is the one found now and not the
      // one in the record.
      if (auto g = git_dirs::find_git_dir(repository->work_tree)) rewatch.push_back(*g);
    }
    for (const auto& [g, entry] : kept) {
      rewatch.push_back(g);
      rewatch.push_back(entry.work_tree);
    }
    // Comes before the command is sent, so that the request is already in place when the refresh
    // is handled.
    ref_watches::request_rewatch(*watches->refs, rewatch);
    sent = watches->send_command(
        live::watcher_command::RefreshRefWatches{std::vector<Path>(work_trees.begin(), work_trees.end())});
  }
  // Without watches, or when the command could not be sent, the listeners are told directly here;
  // otherwise the command carries the work trees.
  if (!sent) {
    for (const auto& w : work_trees) live::notify_listeners(*inner, w);
  }
}

}  // namespace quarn_search::git_changes
