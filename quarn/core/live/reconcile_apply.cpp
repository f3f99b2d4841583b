// The write-locked step of a reconcile pass: walked subtrees, removals and prepared files applied in place
// (nothing reallocated or reordered), then renames paired.
#include <algorithm>
#include <set>

#include "common/path/path.h"
#include "quarn/core/live/reconcile_steps.h"

namespace quarn_search::live::reconcile {

namespace {

namespace cp = common::path;
using platform::fs::FileSystem;

// Changes the live index for one pass, in the order walks, removals, prepared files. Entries are
// marked deleted, revived or appended, so positions taken earlier stay valid. It borrows the
// picker, its snapshot and the result record, and must be used while the caller holds the picker's
// write lock.
class Applier {
 public:
  Applier(FilePicker& picker, watch::AppliedChanges& out) : picker_(picker), sync_(picker.sync_mut()), out_(out) {}

  std::string rel_of(const FileItem& f) const {
    std::string s;
    simd_path::rebuild_into(f.path, sync_.view_for(f), s);
    return s;
  }
  std::string rel_of(const DirItem& d) const {
    std::string s;
    simd_path::rebuild_into(d.path, sync_.view_for(d), s);
    return s;
  }
  std::string abs_of(const std::string& rel) const { return join(picker_.base_path(), rel); }

  bool live_file_at(const std::string& path, std::size_t& pos) const {
    auto found = sync_.find_file_by_path(path, picker_.base_path());
    if (!found || *found >= sync_.files->len() || sync_.files->get(*found).is_deleted()) return false;
    pos = *found;
    return true;
  }

  // Path and identity are read while the entry is still live and kept in `into`, because rename
  // pairing later matches them against the added files.
  void tombstone(std::size_t pos, std::vector<std::pair<std::string, watch::FileIdentity>>& into) {
    const FileItem& f = sync_.files->get(pos);
    into.emplace_back(abs_of(rel_of(f)), identity_of(f));
    picker_.tombstone_file(pos);
  }

  bool tombstone_path(const std::string& path, std::vector<std::pair<std::string, watch::FileIdentity>>& into) {
    std::size_t pos = 0;
    if (!live_file_at(path, pos)) return false;
    tombstone(pos, into);
    return true;
  }

  // Sorted, disjoint relative prefixes ("" for the base, else "dir/") of the given folders.
  std::vector<std::pair<std::string, std::size_t>> prefixes(const std::vector<std::string>& dirs) const {
    // Sorting puts a folder's prefix ahead of everything below it, so comparing with the last kept
    // prefix is enough to drop nested and repeated ones: "a/", "a/b/", "c/" leaves "a/" and "c/",
    // and "" leaves itself alone. The second member is the position in `dirs`, which leads a
    // caller back to its walk.
    std::vector<std::pair<std::string, std::size_t>> all;
    for (std::size_t i = 0; i < dirs.size(); ++i)
      if (auto p = picker_.dir_prefix(dirs[i])) all.emplace_back(std::move(*p), i);
    std::sort(all.begin(), all.end());
    std::vector<std::pair<std::string, std::size_t>> kept;
    for (auto& p : all)
      if (kept.empty() || !p.first.starts_with(kept.back().first)) kept.push_back(std::move(p));
    return kept;
  }

  static const std::pair<std::string, std::size_t>* under(const std::vector<std::pair<std::string, std::size_t>>& pre,
                                                          std::string_view rel) {
    // Finds the last prefix not greater than `rel`; as the kept prefixes do not nest, no other can
    // match. With "a/" and "c/", "a/x.cc" lands on "a/" and matches, while "b.txt" also lands on
    // "a/" and gives null.
    auto it = std::upper_bound(pre.begin(), pre.end(), rel,
                               [](std::string_view r, const auto& p) { return r < std::string_view(p.first); });
    if (it == pre.begin()) return nullptr;
    --it;
    return rel.starts_with(it->first) ? &*it : nullptr;
  }

  // The caller takes `before` ahead of its changes, so listeners are told once per batch, and not
  // when the count ends up the same.
  void dirs_changed(std::size_t before) {
    if (sync_.live_dir_count != before) picker_.listeners()->notify();
  }

  void revive_dir(std::size_t pos) {
    DirItem& d = sync_.dirs->get_mut(pos);
    if (d.is_deleted()) {
      d.flags.fetch_and(static_cast<std::uint8_t>(~dir_flags::kDeleted), std::memory_order_acq_rel);
      ++sync_.live_dir_count;
    }
  }

  // Tombstones files and marks folders under the prefixes; `keep` says what a walk found.
  template <class KeepFile, class KeepDir>
  void remove_under(const std::vector<std::pair<std::string, std::size_t>>& pre, bool include_base, KeepFile keep_file,
                    KeepDir keep_dir, std::vector<std::pair<std::string, watch::FileIdentity>>& removed) {
    if (pre.empty()) return;
    const std::size_t nfiles = sync_.files->len();
    for (std::size_t i = 0; i < nfiles; ++i) {
      const FileItem& f = sync_.files->get(i);
      if (f.is_deleted()) continue;
      const std::string rel = rel_of(f);
      const auto* p = under(pre, rel);
      if (p && !keep_file(p->second, rel)) tombstone(i, removed);
    }
    const std::size_t before = sync_.live_dir_count;
    const std::size_t ndirs = sync_.dirs->len();
    for (std::size_t i = 0; i < ndirs; ++i) {
      DirItem& d = sync_.dirs->get_mut(i);
      if (d.is_deleted()) continue;
      const std::string rel = rel_of(d);
      // With `include_base` false the base folder, whose path is empty, stays live even if the
      // walk does not list it.
      if (rel.empty() && !include_base) continue;
      const auto* p = under(pre, rel);
      if (p && !keep_dir(p->second, rel)) {
        d.flags.fetch_or(dir_flags::kDeleted, std::memory_order_acq_rel);
        --sync_.live_dir_count;
      }
    }
    dirs_changed(before);
  }

  void apply_walks(std::vector<DirWalk>& walks, const std::vector<std::string>& requested) {
    // The root is walked as a folder, so a live file entry at that path is out of date.
    // `remove_under` would miss it: the prefix "dir/" does not match a file "dir".
    for (const auto& w : walks) tombstone_path(w.root, out_.removed);
    std::vector<std::string> roots;
    for (const auto& w : walks) roots.push_back(w.root);
    const auto pre = prefixes(roots);
    std::vector<std::pair<std::string, watch::FileIdentity>> removed;
    remove_under(
        pre, false,
        [&](std::size_t w, const std::string& rel) {
          const auto& files = walks[w].files;
          // The search needs `files` sorted by `rel_path`. The comparator has to accept path and
          // entry in both orders, so the branch picks the member by argument type.
          return std::binary_search(files.begin(), files.end(), rel,
                                    [](const auto& a, const auto& b) {
                                      if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::string>)
                                        return a < b.rel_path;
                                      else
                                        return a.rel_path < b;
                                    });
        },
        [&](std::size_t w, const std::string& rel) {
          return std::binary_search(walks[w].dirs.begin(), walks[w].dirs.end(), rel);
        },
        removed);

    // Ignore rules of the walked subtrees.
    auto& sources = sync_.ignore_sources;
    std::shared_ptr<walk::IgnoreRules> rules;
    for (auto& w : walks) {
      const auto rel = cp::relative_to(w.root, picker_.base_path());
      if (!rel) continue;
      const bool requested_root = std::any_of(requested.begin(), requested.end(),
                                              [&](const std::string& r) { return cp::equal(r, w.root); });
      // Rules are replaced for a root that was requested, whose walk found ignore sources, or
      // below which the index still holds sources or subtree rules; the last case covers ignore
      // files that have since been deleted. Other roots keep their rules, which spares a copy and
      // a notification.
      bool touches = requested_root || !w.sources.empty();
      for (auto it = sources.begin(); !touches && it != sources.end(); ++it) touches = cp::starts_with(it->first, w.root);
      if (!touches && sync_.ignore_rules) {
        for (const auto& [key, value] : sync_.ignore_rules->subtrees)
          if (cp::starts_with(key, *rel)) touches = true;
      }
      if (!touches) continue;
      std::erase_if(sources, [&](const auto& kv) { return cp::starts_with(kv.first, w.root); });
      for (auto& s : w.sources) {
        std::string key = s.path.native();
        sources.insert_or_assign(std::move(key), std::move(s));
      }
      // Readers may hold the current rules by shared pointer, so changes go into a copy, which is
      // made at first need, used by the remaining walks and swapped in after the loop.
      if (!rules) rules = std::make_shared<walk::IgnoreRules>(sync_.ignore_rules ? *sync_.ignore_rules : walk::IgnoreRules{});
      // A walk of the base replaces the root rules if it brought some and drops the subtree rules.
      // For a root further down, the old rules at and below it go even when the walk brought none.
      if (rel->empty()) {
        if (w.rules) rules->root = std::make_shared<walk::WalkIgnoreRules>(std::move(*w.rules));
        rules->subtrees.clear();
      } else {
        std::erase_if(rules->subtrees, [&](const auto& kv) { return cp::starts_with(kv.first, *rel); });
        if (w.rules) rules->subtrees[*rel] = std::make_shared<walk::WalkIgnoreRules>(std::move(*w.rules));
      }
    }
    if (rules) {
      sync_.ignore_rules = std::move(rules);
      picker_.listeners()->notify();
    }

    // Folders found.
    const std::size_t before = sync_.live_dir_count;
    for (const auto& w : walks) {
      for (const auto& d : w.dirs) {
        auto pos = sync_.find_or_insert_dir(d);
        // A folder that cannot be stored ends both loops, but the removals already made are still
        // reported below.
        if (!pos) {
          out_.capacity_exhausted = true;
          break;
        }
        revive_dir(*pos);
      }
      if (out_.capacity_exhausted) break;
    }
    dirs_changed(before);
    for (auto& r : removed) out_.removed.push_back(std::move(r));
  }

  void apply_removals(const std::vector<Check>& checks) {
    std::vector<std::pair<std::string, watch::FileIdentity>> removed;
    std::vector<std::string> dirs;
    for (const auto& c : checks) {
      // What is gone may have been a file or a folder, so a live file is tried first and a known
      // folder after it. A folder is also queued when its path is a plain file now, since nothing
      // can lie below it any more.
      if (c.kind == Check::Kind::Gone) {
        if (!tombstone_path(c.path, removed) && picker_.has_dir(c.path)) dirs.push_back(c.path);
      } else if (c.kind == Check::Kind::File && picker_.has_dir(c.path)) {
        dirs.push_back(c.path);
      }
    }
    remove_under(
        prefixes(dirs), true, [](std::size_t, const std::string&) { return false; },
        [](std::size_t, const std::string&) { return false; }, removed);
    for (auto& r : removed) out_.removed.push_back(std::move(r));
  }

  void apply_prepared(std::vector<std::pair<Record, Prepared>>& prepared, std::size_t scanned_files) {
    ContentOverlay* overlay = sync_.overlay.get();
    for (auto& [r, p] : prepared) {
      auto found = sync_.find_file_by_path(r.path, picker_.base_path());
      const bool present = found && *found < sync_.files->len();
      const bool live = present && !sync_.files->get(*found).is_deleted();
      // With `expect` the record was made against a live entry, which must still be live with the
      // same size, times and tokens; otherwise it changed in between and the prepared data is out
      // of date. Without `expect` the path must still have no live entry.
      if (r.expect) {
        if (!live) continue;
        const FileItem& f = sync_.files->get(*found);
        if (f.size != r.size || f.modified != r.modified || f.modified_nanos != r.modified_nanos ||
            f.ctime_stamp != r.change_token || f.inode_stamp != r.inode_token)
          continue;
      } else if (live) {
        continue;
      }
      if (present) {
        if (p.kind != Prepared::Kind::Update) continue;
        const std::size_t pos = *found;
        if (!p.exists) {
          picker_.tombstone_file(pos);
          if (r.expect) out_.removed.emplace_back(r.path, watch::FileIdentity{r.size, r.modified, r.inode_token});
          continue;
        }
        FileItem& f = sync_.files->get_mut(pos);
        // A tombstoned slot is reused instead of appending, so the file keeps its position and
        // does not use up the append limit. Its parent folder may have been marked deleted as well
        // and is revived with it.
        const bool revived = f.is_deleted();
        if (revived) {
          f.flags.fetch_and(static_cast<std::uint8_t>(~file_flags::kDeleted), std::memory_order_acq_rel);
          ++sync_.live_file_count;
          if (f.parent_dir != kNoParentDir && f.parent_dir < sync_.dirs->len()) {
            const std::size_t before = sync_.live_dir_count;
            revive_dir(f.parent_dir);
            dirs_changed(before);
          }
        }
        f.size = p.item.size;
        f.modified = p.item.modified;
        if (f.release_content_mapping()) {
          picker_.cache_budget()->cached_files.fetch_sub(1, std::memory_order_acq_rel);
          picker_.cache_budget()->cached_bytes.fetch_sub(f.size, std::memory_order_acq_rel);
        }
        f.ctime_stamp = p.item.ctime_stamp;
        f.inode_stamp = p.item.inode_stamp;
        f.modified_nanos = p.item.modified_nanos;
        if (p.item.is_binary()) f.flags.fetch_or(file_flags::kBinary, std::memory_order_acq_rel);
        // Content is recorded for files of the scanned part that the overlay covers; appended
        // files lie beyond it.
        if (pos < scanned_files && overlay && p.content && pos < overlay->base_file_count()) {
          overlay->record_change(pos, *p.content);
        }
        // A revived entry is reported as added, and a live one as modified when `changed` is set.
        // A live entry without it is listed as upserted alone.
        if (revived && !r.expect) out_.added.emplace_back(r.path, identity_of(f));
        if (r.expect && r.changed) out_.modified.push_back(r.path);
        out_.upserted.push_back(r.path);
        continue;
      }
      if (p.kind != Prepared::Kind::New) continue;
      // Stops at the append limit or at a full list. With 50,000 scanned files the list may grow
      // to 51,024 entries, and the next new file sets the flag. What was applied before stays
      // applied and is reported.
      if (sync_.files->len() - scanned_files >= kMaxAppendedFiles || sync_.files->len() >= sync_.files->capacity()) {
        out_.capacity_exhausted = true;
        return;
      }
      const std::string dir = p.rel.substr(0, p.item.path.name_start);
      const std::size_t before = sync_.live_dir_count;
      auto dir_pos = sync_.find_or_insert_dir(dir);
      if (!dir_pos) {
        out_.capacity_exhausted = true;
        return;
      }
      revive_dir(*dir_pos);
      dirs_changed(before);
      ChunkedPathStore& store = sync_.overflow();
      FileItem item = p.item;
      // The offset is read before `intern` adds the path, so that it points at the path's first
      // chunk; read afterwards, it would point past it.
      item.path.chunk_offset = static_cast<std::uint32_t>(store.id_count());
      item.parent_dir = static_cast<std::uint32_t>(*dir_pos);
      store.intern(std::string_view(p.rel).substr(0, item.path.len));
      item.flags.fetch_or(file_flags::kOverflow, std::memory_order_relaxed);
      const watch::FileIdentity id = identity_of(item);
      if (!sync_.files->push(std::move(item))) {
        out_.capacity_exhausted = true;
        return;
      }
      ++sync_.live_file_count;
      out_.added.emplace_back(r.path, id);
      out_.upserted.push_back(r.path);
    }
  }

 private:
  FilePicker& picker_;
  IndexSnapshot& sync_;
  watch::AppliedChanges& out_;
};

}  // namespace

std::optional<ApplyOutcome> apply_under_lock(const std::shared_ptr<SharedPickerInner>& shared, Plan& plan,
                                             std::vector<std::pair<Record, Prepared>>& prepared,
                                             std::size_t scanned_files, const PendingChangeSet& set) {
  ApplyOutcome out;
  watch::AppliedChanges& applied = out.applied;
  std::unordered_map<std::string, std::string>& renames = out.renames;
  {
    auto guard = shared->picker.write();
    if (!guard || guard->is_cancelled()) return std::nullopt;
    Applier applier(*guard.get(), applied);
    // Walks and removals run before the prepared files, so an entry they tombstone can be revived
    // in the same pass. Once a change could not be stored, the later steps are skipped.
    applier.apply_walks(plan.dir_walks, plan.requested);
    if (!applied.capacity_exhausted) applier.apply_removals(plan.checks);
    if (!applied.capacity_exhausted) applier.apply_prepared(prepared, scanned_files);
    if (!applied.removed.empty() && (!applied.added.empty() || !applied.modified.empty())) {
      auto in = [](const auto& list, const std::string& p) {
        return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == p; });
      };
      std::set<std::string> from_taken;
      std::set<std::string> to_taken;
      // A rename event counts if this pass saw both ends: the old path removed, and the new one
      // added or, where it replaced a live file, modified. Both ends are then withheld from the
      // pairing by identity, which could match them with other files.
      for (const auto& [from, to] : set.renames) {
        if (from == to || !in(applied.removed, from)) continue;
        if (!in(applied.added, to) && std::find(applied.modified.begin(), applied.modified.end(), to) == applied.modified.end())
          continue;
        renames.emplace(to, from);
        from_taken.insert(from);
        to_taken.insert(to);
      }
      std::vector<std::pair<std::string, watch::FileIdentity>> removed_rest;
      std::vector<std::pair<std::string, watch::FileIdentity>> added_rest;
      for (const auto& e : applied.removed)
        if (!from_taken.count(e.first)) removed_rest.push_back(e);
      for (const auto& e : applied.added)
        if (!to_taken.count(e.first)) added_rest.push_back(e);
      if (!removed_rest.empty() && !added_rest.empty()) {
        for (auto& [to, from] : pair_by_identity(removed_rest, added_rest)) renames.emplace(to, from);
      }
    }
    // The list length includes tombstoned entries, so appended files that were deleted again still
    // count towards the limit.
    out.appended = guard->sync().files->len() - guard->sync().sorted_file_count;
  }
  return out;
}

std::unordered_map<std::string, std::string> pair_by_identity(
    const std::vector<std::pair<std::string, watch::FileIdentity>>& removed,
    const std::vector<std::pair<std::string, watch::FileIdentity>>& added) {
  struct Hash {
    std::size_t operator()(const watch::FileIdentity& i) const {
      return std::hash<std::uint64_t>{}(i.size * 31 + i.modified) ^ std::hash<std::uint32_t>{}(i.inode_token);
    }
  };
  auto index = [](const std::vector<std::pair<std::string, watch::FileIdentity>>& side) {
    std::unordered_map<watch::FileIdentity, std::optional<std::string>, Hash> map;
    for (const auto& [path, id] : side) {
      auto [it, fresh] = map.emplace(id, path);
      // An identity met under two different paths keeps its key with an empty value, so that a
      // third path cannot take the place. Removing "a" and adding "b" and "c", all of equal
      // identity, thus pairs nothing.
      if (!fresh && it->second && *it->second != path) it->second.reset();
    }
    return map;
  };
  const auto old_side = index(removed);
  const auto new_side = index(added);
  std::unordered_map<std::string, std::string> pairs;
  for (const auto& [id, to] : new_side) {
    auto from = old_side.find(id);
    if (to && from != old_side.end() && from->second) pairs.emplace(*to, *from->second);
  }
  return pairs;
}

}  // namespace quarn_search::live::reconcile
