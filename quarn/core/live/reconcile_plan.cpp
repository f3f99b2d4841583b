// The first steps of a reconcile pass: what it reads of the picker, its plan, and the walks of the plan.
#include <algorithm>

#include "common/path/path.h"
#include "platform/fs/file_type.h"
#include "quarn/core/live/background_watcher.h"
#include "quarn/core/live/reconcile_steps.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/pool/parallelism.h"

namespace quarn_search::live::reconcile {

namespace {

namespace cp = common::path;
using platform::fs::FileSystem;

// The outermost ancestor of `path` the index does not know (stopping at the base or a known folder).
std::optional<std::string> unknown_root(const Snapshot& snap, const std::shared_ptr<SharedPickerInner>& shared,
                                        const walk::IgnoreCheckContext& ignore, const std::string& path) {
  // Parents are collected from the nearest outwards, so the last one is the outermost. With base
  // /r, path /r/a/b/f.txt and neither /r/a nor /r/a/b indexed, the list is /r/a/b, /r/a and the
  // result is /r/a.
  std::vector<std::string> passed;
  {
    // The lock covers only the folder lookups; the ignore checks below run after it is released.
    auto guard = shared->picker.read();
    if (!guard) return std::nullopt;
    for (auto p = cp::parent(path); p; p = cp::parent(*p)) {
      if (cp::equal(*p, snap.base) || !cp::starts_with(*p, snap.base) || guard->has_dir(*p)) break;
      passed.emplace_back(*p);
    }
  }
  // Nothing collected means the direct parent is the base or a known folder, so the caller can
  // handle the path by itself.
  if (passed.empty()) return std::nullopt;
  // One ignored folder on the way up rules out the walk, with the same empty result as a known
  // parent.
  for (const auto& d : passed)
    if (walk::is_path_ignored(ignore, d)) return std::nullopt;
  return passed.back();
}

// An empty result stands for a failed or cancelled walk, and walk_roots then does not count the
// root as covered.
std::optional<DirWalk> walk_dir(const Snapshot& snap, const std::string& root, FileSystem& files) {
  if (snap.walk_hook && *snap.walk_hook) (*snap.walk_hook)(root);
  ThreadPool& pool = parallelism::full_parallel_indexing() ? parallelism::search_pool() : parallelism::background_pool();
  walk::WalkRequest req;
  req.base = snap.base;
  if (!cp::equal(root, snap.base)) req.sub_root = root;
  req.has_repository = snap.has_repository;
  req.ignore = snap.ignore;
  req.follow_symlinks = snap.follow_symlinks;
  // The pool only supplies the worker count here; its size differs between full parallel indexing
  // and background work.
  req.workers = static_cast<unsigned>(pool.thread_count());
  req.progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  req.dir_hook = snap.walk_hook;
  req.cancel = snap.cancelled;
  req.file_system = &files;
  auto out = walk::walk_base(req);
  if (!out) {
    // Cancellation also ends the walk with an error, but it is expected and therefore not logged.
    if (!snap.is_cancelled()) QLOG_WARN(kWalkTarget, "Failed to walk directory", {{"e", out.error()}, {"dir", root}});
    return std::nullopt;
  }
  DirWalk w;
  w.root = root;
  w.files = std::move(out->files);
  for (auto& f : w.files) f.item.release_content_mapping();
  std::sort(w.files.begin(), w.files.end(), [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
  w.dirs = std::move(out->dirs);
  std::sort(w.dirs.begin(), w.dirs.end());
  w.sources = std::move(out->sources);
  if (out->rules_base) w.rules = walk::WalkIgnoreRules{*out->rules_base, out->rules, out->standalone};
  return w;
}

bool lies_under_any(const std::string& path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return cp::starts_with(path, r); });
}

}  // namespace

// All picker fields are copied under one read lock, so they describe the same moment and the later
// steps can use them without locking.
std::optional<Snapshot> read_snapshot(const std::shared_ptr<SharedPickerInner>& shared, WriterRepository repository) {
  Snapshot snap;
  {
    auto guard = shared->picker.read();
    if (!guard) return std::nullopt;
    snap.base = guard->base_path();
    snap.ignore = guard->ignore_options();
    snap.follow_symlinks = guard->options().follow_symlinks;
    snap.has_repository = guard->sync().repository.has_value();
    snap.rules = guard->sync().ignore_rules;
    // This copies the pointer to the flag, not its value, so a cancellation raised later in the
    // pass is still seen.
    snap.cancelled = guard->signals().cancelled;
    // Without a background watcher the hook stays null, which walk_dir tests before calling it.
    if (auto* w = guard->background_watcher()) snap.walk_hook = w->directory_hook();
  }
  snap.repository = repository;
  return snap;
}

Plan plan_pass(const Snapshot& snap, const std::shared_ptr<SharedPickerInner>& shared, const PendingChangeSet& set,
               const git_changes::GitChanges& git, const walk::IgnoreCheckContext& ignore, FileSystem& files) {
  // Input: a full rebuild or an overflowing walk set walks the whole base.
  std::vector<std::pair<std::string, bool>> changed(set.changed.begin(), set.changed.end());
  std::vector<std::string> walks(set.walks.begin(), set.walks.end());
  for (const auto& root : git.walk_roots) {
    // A checkout above the base (the base is one of its folders) walks the whole base.
    if (cp::starts_with(root.native(), snap.base)) walks.push_back(root.native());
    else if (cp::starts_with(snap.base, root.native())) walks.push_back(snap.base);
  }
  // The single structural entry for the base replaces all the changed paths, because the base walk
  // covers them.
  if (set.full_rebuild || set.walk_overflow) {
    walks.push_back(snap.base);
    changed = {{snap.base, true}};
  }

  // Plan: requested walks, ignore files, checks.
  std::vector<std::string> requested;
  // A requested folder that no longer exists, or is no longer a folder, is dropped here.
  for (const auto& w : walks) {
    if (platform::fs::is_directory(files, w.c_str())) requested.push_back(w);
  }
  for (const auto& f : set.ignore_files) {
    auto parent = cp::parent(f);
    if (!parent || !cp::starts_with(*parent, snap.base) || walk::is_path_ignored(ignore, std::string(*parent))) continue;
    // Stays empty when the index holds no state for this ignore file, and is compared in that
    // form.
    std::optional<walk::rules::IgnoreSourceState> stored;
    {
      auto guard = shared->picker.read();
      if (guard) {
        const auto& sources = guard->sync().ignore_sources;
        if (auto it = sources.find(f); it != sources.end()) stored = it->second.state;
      }
    }
    if (walk::rules::ignore_file_changed(stored, f, &files)) {
      QLOG_INFO(kTarget, "Ignore rules changed; walking their subtree", {{"path", *parent}});
      requested.emplace_back(*parent);
    }
  }
  // unique removes only neighbouring duplicates, so equal paths must be sorted together first.
  std::sort(requested.begin(), requested.end(), cp::Less{});
  requested.erase(std::unique(requested.begin(), requested.end(),
                              [](const std::string& a, const std::string& b) { return cp::equal(a, b); }),
                  requested.end());

  const SharedFilePicker picker(shared);
  std::vector<Check> checks;
  for (const auto& [q, structural] : changed) {
    // The first lookup does not follow links. A link is looked up again through its target only
    // when links are followed; otherwise its type is cleared and it ends as Gone, like a missing
    // path.
    auto type = platform::fs::file_type(files, q.c_str(), false);
    if (type && platform::fs::is_symlink_type(*type)) type = snap.follow_symlinks ? platform::fs::file_type(files, q.c_str()) : std::nullopt;
    if (!type || !(platform::fs::is_directory_type(*type) || platform::fs::is_regular_type(*type))) {
      picker.forget_git_dirs_under(q);
      checks.push_back({Check::Kind::Gone, q});
      continue;
    }
    const bool is_base = cp::equal(q, snap.base);
    if (platform::fs::is_directory_type(*type)) {
      // The base itself is exempt from the ignore check, so a full rebuild cannot turn it into a
      // Gone check.
      if (!is_base && walk::is_path_ignored(ignore, q)) {
        checks.push_back({Check::Kind::Gone, q});
        continue;
      }
      // With an unindexed parent, walking only this folder would leave the folders above it
      // unknown, so the walk starts at the outermost unknown one.
      if (auto r = unknown_root(snap, shared, ignore, q)) {
        checks.push_back({Check::Kind::Dir, *r, true});
        continue;
      }
      bool known = false;
      {
        auto guard = shared->picker.read();
        known = guard && guard->has_dir(q);
      }
      // A known folder without a structural change gets walk = false: it adds no root, and
      // walk_roots erases the check.
      checks.push_back({Check::Kind::Dir, q, !known || structural});
      continue;
    }
    // An ignored file gets no check at all, while an ignored folder above becomes a Gone check.
    if (walk::is_path_ignored(ignore, q)) continue;
    if (auto r = unknown_root(snap, shared, ignore, q)) {
      checks.push_back({Check::Kind::Dir, *r, true});
    } else {
      checks.push_back({Check::Kind::File, q});
    }
  }

  std::vector<std::string> roots;
  for (const auto& c : checks)
    if (c.kind == Check::Kind::Dir && c.walk) roots.push_back(c.path);
  roots.insert(roots.end(), requested.begin(), requested.end());
  // Sorting puts a folder ahead of what lies below it, so comparing with the last kept root is
  // enough. Roots /r/a, /r/a/b and /r/c leave /r/a and /r/c, and no tree is walked twice.
  std::sort(roots.begin(), roots.end(), cp::Less{});
  std::vector<std::string> kept_roots;
  for (auto& r : roots)
    if (kept_roots.empty() || !cp::starts_with(r, kept_roots.back())) kept_roots.push_back(std::move(r));
  return Plan{std::move(requested), std::move(checks), std::move(kept_roots), {}};
}

void walk_roots(const Snapshot& snap, Plan& plan, FileSystem& files) {
  std::vector<std::string> walked;
  for (const auto& r : plan.roots) {
    if (auto w = walk_dir(snap, r, files)) {
      walked.push_back(r);
      plan.dir_walks.push_back(std::move(*w));
    }
  }
  // Folder checks have served their purpose once the roots are walked. File and Gone checks go
  // only below roots whose walk succeeded; after a failed walk they remain and are handled one by
  // one.
  std::erase_if(plan.checks, [&](const Check& c) { return c.kind == Check::Kind::Dir || lies_under_any(c.path, walked); });
}

}  // namespace quarn_search::live::reconcile
