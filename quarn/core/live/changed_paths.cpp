/*
 * Folds incoming changes into bounded sets, trading precision for size at the limits. `collect`
 * routes each change to its set, and `insert_path` keeps `changed` free of paths that a structural
 * ancestor already covers. Too many siblings, or too many entries overall, give way to structural
 * entries for their parents; once that climbs to the base, `full_rebuild` is set and `changed`
 * takes no more paths. `child_counts` must change together with `changed`, because it decides when
 * siblings fold.
 */
#include "quarn/core/live/changed_paths.h"

#include <algorithm>
#include <limits>

namespace quarn_search::live {

namespace cp = common::path;

void PendingChangeSet::add_named(const std::string& path) {
  if (named.size() < kMaxNamed) named.insert(path);
}

void PendingChangeSet::collect(std::vector<Change> changes) {
  for (auto& c : changes) {
    std::visit(
        [&](auto& v) {
          using C = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<C, change::Path>) {
            insert_path(v.path, v.structural);
            add_named(v.path);
          } else if constexpr (std::is_same_v<C, change::FullRescan>) {
            mark_full_rebuild();
          } else if constexpr (std::is_same_v<C, change::WalkSubtree>) {
            // At the limit a path already held costs nothing; only a new one that cannot be stored
            // raises the overflow flag.
            if (walks.size() < kMaxWalks) walks.insert(v.path);
            else if (!walks.count(v.path)) walk_overflow = true;
            insert_path(v.path, true);
          } else if constexpr (std::is_same_v<C, change::IgnoreFile>) {
            if (ignore_files.size() < kMaxIgnoreFiles) ignore_files.insert(v.path);
            else if (!ignore_files.count(v.path)) walk_overflow = true;
            insert_path(v.path, false);
            add_named(v.path);
          } else if constexpr (std::is_same_v<C, change::Rename>) {
            if (renames.size() < kMaxRenames) renames.emplace_back(std::move(v.from), std::move(v.to));
          } else if constexpr (std::is_same_v<C, change::Git>) {
            if (v.event.paths.empty()) return;
            const std::string& key_path = v.event.paths.front();
            bool present = false;
            // A duplicate matches in first path, kind and rescan flag. `git_key_rescan_` is
            // indexed in parallel with `git_keys_`, so both must grow together.
            for (std::size_t i = 0; i < git_keys_.size() && !present; ++i) {
              present = git_keys_[i].second == v.event.kind && git_key_rescan_[i] == v.event.attrs.need_rescan &&
                        cp::equal(git_keys_[i].first, key_path);
            }
            if (git_keys_.size() < kMaxGitEvents) {
              if (present) return;
              git_keys_.emplace_back(key_path, v.event.kind);
              git_key_rescan_.push_back(v.event.attrs.need_rescan);
              git_events.push_back(std::move(v.event));
            } else if (!present) {
              git_overflow = true;
            }
          } else {
            if (git_rescans.size() < kMaxGitRescans) git_rescans.insert(v.path);
            else if (!git_rescans.count(v.path)) git_overflow = true;
          }
        },
        c);
    compact();
  }
}

void PendingChangeSet::compact() {
  const std::size_t base_depth = cp::component_count(base);
  while (changed.size() > kMaxChanged && !full_rebuild) {
    std::size_t shallowest = std::numeric_limits<std::size_t>::max();
    for (const auto& [path, structural] : changed)
      shallowest = std::min(shallowest, cp::component_count(path) - base_depth);
    // With base /r, entries /r/a/x and /r/a/y have depth 2 and fold into /r/a. If the set is still
    // too large, the next round finds depth 1, whose parent is the base, and asks for a full
    // rebuild.
    if (shallowest < 2) {
      mark_full_rebuild();
      return;
    }
    // Parents are gathered first because `insert_path` modifies `changed`, which must not happen
    // while iterating over it.
    std::vector<std::string> parents;
    for (const auto& [path, structural] : changed) {
      if (cp::component_count(path) - base_depth == shallowest) parents.emplace_back(*cp::parent(path));
    }
    for (const auto& p : parents) insert_path(p, true);
  }
}

// Drops only the per-path entries; named paths, walks, ignore files, renames and git events are
// kept.
void PendingChangeSet::mark_full_rebuild() {
  full_rebuild = true;
  changed.clear();
  child_counts.clear();
}

void PendingChangeSet::remove_below(const std::string& path) {
  auto it = changed.lower_bound(path);
  while (it != changed.end() && cp::starts_with(it->first, path)) {
    // The entry for `path` itself stays, so the iterator `insert_path` holds on it remains valid.
    if (cp::equal(it->first, path)) {
      ++it;
      continue;
    }
    if (auto parent = cp::parent(it->first)) {
      auto count = child_counts.find(std::string(*parent));
      if (count != child_counts.end() && --count->second == 0) child_counts.erase(count);
    }
    it = changed.erase(it);
  }
}

void PendingChangeSet::insert_path(const std::string& path, bool structural) {
  if (full_rebuild) return;
  if (cp::equal(path, base)) {
    mark_full_rebuild();
    return;
  }
  const auto parent_view = cp::parent(path);
  if (!parent_view || !cp::starts_with(*parent_view, base)) return;
  const std::string parent(*parent_view);
  for (std::string_view a = parent;;) {
    if (cp::equal(a, base)) break;
    if (auto hit = changed.find(std::string(a)); hit != changed.end() && hit->second) return;
    auto up = cp::parent(a);
    if (!up) break;
    a = *up;
  }
  if (auto hit = changed.find(path); hit != changed.end()) {
    // An existing entry is already in its parent's count, and it can be promoted to structural but
    // never demoted.
    if (!structural || hit->second) return;
    remove_below(path);
    hit->second = true;
  } else {
    ++child_counts[parent];
    if (structural) remove_below(path);
    changed.emplace(path, structural);
  }
  // Folding into the parent may cascade further up through the recursion; when the parent is the
  // base, it ends in a full rebuild.
  if (auto count = child_counts.find(parent); count != child_counts.end() && count->second > kMaxChildren) {
    insert_path(parent, true);
  }
}

}  // namespace quarn_search::live
