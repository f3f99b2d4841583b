// The pending change set: the changes of one or more debounced batches, merged, ordered by path and
// bounded, waiting for one reconcile.
//
// Contract
// - `changed` holds paths strictly inside the base in component order; a structural entry stands for its
//   whole subtree (nothing is kept below it). More than 128 changed children of one directory become one
//   structural entry for the directory; a change of the base itself, or more than 128 changes directly in
//   it, ask for a full rebuild, after which path changes are ignored.
// - Bounds: 4,096 changed paths (above that, the shallowest entries are replaced by their parents, and a
//   full rebuild when they lie directly in the base), 16,384 named paths, 256 walks and 256 ignore files
//   (a further distinct one sets `walk_overflow`), 1,024 distinct git events and 256 git rescans (a further
//   distinct one sets `git_overflow`), 4,096 renames (further ones are dropped).
// Thread-safety: a plain value of the index writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/path/path.h"
#include "quarn/core/picker/writer/change_intake.h"
#include "quarn/core/live/intake.h"

namespace quarn_search::live {

class PendingChangeSet final : public PendingChanges {
 public:
  static constexpr std::size_t kMaxChanged = 4096;
  static constexpr std::size_t kMaxNamed = 16384;
  static constexpr std::size_t kMaxWalks = 256;
  static constexpr std::size_t kMaxIgnoreFiles = 256;
  static constexpr std::size_t kMaxGitEvents = 1024;
  static constexpr std::size_t kMaxGitRescans = 256;
  static constexpr std::size_t kMaxRenames = 4096;
  static constexpr std::uint64_t kMaxChildren = 128;

  explicit PendingChangeSet(std::string base) : base(std::move(base)) {}

  // Folds the changes in, in order.
  void collect(std::vector<Change> changes);
  void insert_path(const std::string& path, bool structural);
  void mark_full_rebuild();
  // Removes every changed entry strictly below `path`.
  void remove_below(const std::string& path);
  bool empty() const {
    return !full_rebuild && named.empty() && changed.empty() && git_events.empty() && git_rescans.empty() &&
           !git_overflow && walks.empty() && ignore_files.empty();
  }

  using PathSet = std::set<std::string, common::path::Less>;

  std::string base;
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<quarn_debouncer::Event> git_events;
  std::map<std::string, std::uint64_t, common::path::Less> child_counts;
  std::set<std::string> named;
  PathSet ignore_files;
  PathSet walks;
  PathSet git_rescans;
  std::map<std::string, bool, common::path::Less> changed;  // path -> structural
  bool full_rebuild = false;
  bool walk_overflow = false;
  bool git_overflow = false;

 private:
  void add_named(const std::string& path);
  void compact();
  std::vector<std::pair<std::string, quarn_debouncer::EventKind>> git_keys_;
  std::vector<bool> git_key_rescan_;
};

}  // namespace quarn_search::live
