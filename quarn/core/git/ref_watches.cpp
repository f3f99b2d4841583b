/*
 * Works out which git directories need a watch and keeps that record in `RefWatchState`.
 * `initial_roots` seeds the watched list from the base's repository; after that each `sync`
 * recomputes the followed repositories, expands them through `roots_for`, drops what `is_covered`
 * accepts and compares the rest with the previous sync. Nothing here places a watch: the caller
 * gets the roots to watch as return values. `request_rewatch` and `forget_storage_kinds` only
 * leave work for the next `sync`, while `snapshot` hands the current lists to readers.
 */
#include "quarn/core/git/ref_watches.h"

#include <algorithm>
#include <utility>

#include "common/path/path.h"
#include "platform/fs/fs.h"
#include "platform/fs/file_type.h"

namespace quarn_search::ref_watches {

namespace cp = common::path;

// The only way into the state's private fields. Apart from `mu`, use what these return only while
// holding the mutex, since they are references to the live fields.
struct Access {
  static std::mutex& mu(const RefWatchState& s) { return s.mu_; }
  static auto& missing(RefWatchState& s) { return s.missing_roots_; }
  static auto& storage(RefWatchState& s) { return s.storage_kinds_; }
  static auto& rewatch(RefWatchState& s) { return s.rewatch_paths_; }
  static auto& followed(RefWatchState& s) { return s.followed_; }
  static auto& watched(RefWatchState& s) { return s.watched_roots_; }
  static const auto& followed(const RefWatchState& s) { return s.followed_; }
  static const auto& watched(const RefWatchState& s) { return s.watched_roots_; }
};

namespace {

bool equal(const Path& a, const Path& b) { return cp::equal(a.native(), b.native()); }
bool under(const Path& p, const Path& dir) { return cp::starts_with(p.native(), dir.native()); }
bool related(const Path& a, const Path& b) { return under(a, b) || under(b, a); }

bool dir_exists(platform::fs::FileSystem* files, const Path& p) {
  return platform::fs::is_directory(platform::fs::or_system(files), p.c_str());
}

// Several work trees can share one common directory, so a path already present gains an owner
// instead of a second root. The first entry's `recursive` flag stays.
void add_root(std::vector<Root>& roots, Path path, bool recursive, const Path& owner) {
  for (auto& r : roots) {
    if (equal(r.path, path)) {
      r.owners.push_back(owner);
      return;
    }
  }
  roots.push_back(Root{std::move(path), recursive, {owner}});
}

bool contains(const std::vector<Path>& list, const Path& p) {
  return std::any_of(list.begin(), list.end(), [&](const Path& q) { return equal(q, p); });
}

}  // namespace

// Keys are cleaned text because the map compares exact strings; whoever looks a path up must clean
// it the same way. If two entries clean to one key, the first wins.
GitDirLookup lookup_of(const std::vector<std::pair<Path, GitDir>>& entries) {
  GitDirLookup map;
  for (const auto& [git_dir, entry] : entries) map.emplace(cp::clean(git_dir.native()), entry.work_tree);
  return map;
}

std::vector<Root> roots_for(const std::vector<Followed>& followed) {
  std::vector<Root> roots;
  for (const auto& f : followed) {
    add_root(roots, f.common_dir, false, f.work_tree);
    add_root(roots, f.common_dir / "worktrees", true, f.work_tree);
    if (f.reftable) {
      add_root(roots, f.common_dir / "reftable", false, f.work_tree);
      // In a linked work tree the git directory differs from the common one and has its own
      // `reftable`. When the two are equal, the line above has already added this root.
      if (!equal(f.git_dir, f.common_dir)) add_root(roots, f.git_dir / "reftable", false, f.work_tree);
    } else {
      add_root(roots, f.common_dir / "refs", true, f.work_tree);
    }
  }
  return roots;
}

bool is_covered(const RefWatchState& state, const Path& root, const GitDirLookup& lookup) {
  if (under(root, state.base())) return true;
  // Only these two directories themselves match, not what lies in them: with base /r/src and git
  // directory /r/.git, the root /r/.git is dropped but /r/.git/refs is kept.
  if (const auto& repo = state.repository(); repo && (equal(root, repo->git_dir) || equal(root, repo->common_dir)))
    return true;
  auto it = lookup.find(cp::clean(root.native()));
  return it != lookup.end() && under(it->second, state.base());
}

// Call this before the first `sync`, because it replaces the watched list instead of merging into
// it. Absent roots are skipped without being recorded as missing, and the followed list is left
// alone.
std::vector<WatchedRoot> initial_roots(RefWatchState& state, const GitDirs* dirs) {
  const auto& repo = state.repository();
  if (!repo) return {};
  const Followed one{repo->git_dir, repo->work_tree, repo->common_dir,
                     ref_storage(repo->common_dir) == RefStorage::Reftable};
  const GitDirLookup lookup = dirs ? lookup_of(dirs->entries()) : GitDirLookup{};
  std::vector<WatchedRoot> kept;
  for (const auto& r : roots_for({one})) {
    if (is_covered(state, r.path, lookup) || !dir_exists(state.files(), r.path)) continue;
    kept.push_back({r.path, r.recursive});
  }
  std::lock_guard lock(Access::mu(state));
  Access::watched(state) = std::make_shared<const std::vector<WatchedRoot>>(kept);
  return kept;
}

SyncResult sync(RefWatchState& state, const std::vector<Path>& subscription_dirs, const GitDirs* dirs,
                const std::optional<Path>& focus) {
  std::vector<std::pair<Path, GitDir>> entries;
  if (!subscription_dirs.empty() && dirs) entries = dirs->entries();
  const GitDirLookup lookup = lookup_of(entries);

  // Read outside the lock: the reference storage of common directories not seen yet.
  struct Candidate {
    Path git_dir, work_tree, common_dir;
  };
  std::vector<Candidate> candidates;
  // With no subscription directories this is false for every work tree, so nothing is followed.
  auto wanted = [&](const Path& work_tree) {
    return std::any_of(subscription_dirs.begin(), subscription_dirs.end(),
                       [&](const Path& d) { return related(work_tree, d); });
  };
  // The base's repository goes in first, so if the registry lists the same git directory again,
  // the duplicate check below keeps this entry.
  if (const auto& repo = state.repository(); repo && wanted(repo->work_tree))
    candidates.push_back({repo->git_dir, repo->work_tree, repo->common_dir});
  for (const auto& [git_dir, entry] : entries) {
    if (under(entry.work_tree, state.base()) && wanted(entry.work_tree))
      candidates.push_back({git_dir, entry.work_tree, entry.common_dir});
  }

  std::lock_guard lock(Access::mu(state));
  auto& storage = Access::storage(state);
  std::vector<Followed> followed;
  if (subscription_dirs.empty()) storage.clear();
  for (const auto& c : candidates) {
    if (std::any_of(followed.begin(), followed.end(), [&](const Followed& f) { return equal(f.git_dir, c.git_dir); }))
      continue;
    // Work trees sharing a common directory share one cached answer. It lasts until
    // `forget_storage_kinds` or a sync without subscriptions, so a change of storage format goes
    // unnoticed until then.
    auto kind = std::find_if(storage.begin(), storage.end(), [&](const auto& s) { return equal(s.first, c.common_dir); });
    RefStorage rs;
    if (kind != storage.end()) {
      rs = kind->second;
    } else {
      rs = ref_storage(c.common_dir);  // a small config read; the lock is ours alone
      storage.emplace_back(c.common_dir, rs);
    }
    // The work tree is cleaned because it later becomes an owner, and announced owners are
    // deduplicated by their text.
    followed.push_back({c.git_dir, Path(cp::clean(c.work_tree.native())), c.common_dir, rs == RefStorage::Reftable});
  }
  // Taking the list empties it, so a request counts for one sync only, even if no root lies under
  // it.
  const std::vector<Path> rewatch = std::exchange(Access::rewatch(state), {});
  // A reference into the list the state still holds; it must not be used once the new watched list
  // is stored below.
  const auto& old_watched = *Access::watched(state);
  const std::vector<Path> old_missing = Access::missing(state);

  SyncResult out;
  std::vector<WatchedRoot> watched;
  std::vector<Path> missing;
  auto is_watched = [&](const std::vector<WatchedRoot>& list, const Path& p) {
    return std::any_of(list.begin(), list.end(), [&](const WatchedRoot& w) { return equal(w.path, p); });
  };
  for (const auto& r : roots_for(followed)) {
    if (is_covered(state, r.path, lookup)) continue;
    bool emitted = false;
    const bool exists = dir_exists(state.files(), r.path);
    if (!exists) {
      missing.push_back(r.path);
    } else if (is_watched(old_watched, r.path)) {
      watched.push_back({r.path, r.recursive});
      // The root must lie under the requested path, not the reverse: a request for /r/.git repeats
      // /r/.git/refs, but one for /r/.git/refs does not repeat /r/.git.
      const bool again = std::any_of(rewatch.begin(), rewatch.end(), [&](const Path& q) { return under(r.path, q); }) ||
                         (focus && under(r.path, *focus));
      if (again) {
        out.ops.push_back({r.path, r.recursive});
        emitted = true;
      }
    } else {
      watched.push_back({r.path, r.recursive});
      out.ops.push_back({r.path, r.recursive});
      emitted = true;
    }
    const bool appeared = exists && contains(old_missing, r.path);
    // Checked against the previous list, so a common directory and its `refs` first watched in the
    // same sync announce nothing by this rule.
    const bool parent_watched = emitted && is_watched(old_watched, r.path.parent_path());
    if (appeared || parent_watched) out.announced.insert(out.announced.end(), r.owners.begin(), r.owners.end());
  }
  // Carries over roots that this sync did not list, such as those of repositories no longer
  // followed.
  for (const auto& w : old_watched)
    if (!is_watched(watched, w.path)) watched.push_back(w);

  std::vector<std::string> texts;
  for (const auto& a : out.announced) texts.push_back(a.native());
  out.announced.clear();
  for (auto& t : cp::sorted_unique(std::move(texts))) out.announced.emplace_back(std::move(t));
  out.root_count = watched.size() + missing.size();

  // Fresh lists replace the old ones rather than being edited, since snapshots may still share
  // them.
  Access::followed(state) = std::make_shared<const std::vector<Followed>>(std::move(followed));
  Access::watched(state) = std::make_shared<const std::vector<WatchedRoot>>(std::move(watched));
  Access::missing(state) = std::move(missing);
  return out;
}

// Requests accumulate until the next sync; duplicates do no harm, as they are only tested for a
// match.
void request_rewatch(RefWatchState& state, const std::vector<Path>& paths) {
  std::lock_guard lock(Access::mu(state));
  auto& list = Access::rewatch(state);
  list.insert(list.end(), paths.begin(), paths.end());
}

void forget_storage_kinds(RefWatchState& state) {
  std::lock_guard lock(Access::mu(state));
  Access::storage(state).clear();
}

std::optional<RefWatchSnapshot> snapshot(const RefWatchState& state) {
  std::lock_guard lock(Access::mu(state));
  const auto& followed = Access::followed(state);
  const auto& watched = Access::watched(state);
  if (followed->empty() && watched->empty()) return std::nullopt;
  RefWatchSnapshot s;
  if (state.repository()) s.work_tree = state.repository()->work_tree;
  s.followed = followed;
  s.watched_roots = watched;
  for (const auto& f : *followed) {
    if (!under(f.common_dir, state.base())) continue;
    bool dot_git = false;
    // Every component of the full path is checked: with base /w, a common directory /w/store sets
    // `inside`, while /w/a/.git and /w/.git/modules/m do not.
    for (const auto& part : f.common_dir) dot_git |= part == ".git";
    if (!dot_git) s.inside = true;
  }
  return s;
}

}  // namespace quarn_search::ref_watches
