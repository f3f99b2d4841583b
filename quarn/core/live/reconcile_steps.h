// The steps of one reconcile pass (`reconcile::apply_changes`), each a function of its own, and what they
// hand each other. Shared by the reconcile's files only: reconcile.cpp (the pass and what follows it),
// reconcile_plan.cpp (snapshot, plan, walks), reconcile_prepare.cpp (records, preparation) and
// reconcile_apply.cpp (the write-locked apply and rename pairing).
// Thread-safety: the index writer thread only.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs/fs.h"
#include "quarn/core/grep/binary_sniff.h"
#include "quarn/core/live/changed_paths.h"
#include "quarn/core/live/git_changes.h"
#include "quarn/core/live/intake.h"
#include "quarn/core/live/reconcile.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/core/watch/applied_changes.h"

namespace quarn_search::live::reconcile {

inline constexpr std::string_view kTarget = "quarn_search::watch::reconcile";
inline constexpr std::string_view kWalkTarget = "quarn_search::watch::dir_walk";

// ---- planning ----

struct Check {
  enum class Kind { File, Gone, Dir } kind;
  std::string path;
  bool walk = false;
};

struct DirWalk {
  std::string root;
  std::vector<walk::FileRecord> files;  // sorted by relative path
  std::vector<std::string> dirs;        // relative, trailing "/", sorted
  std::vector<walk::rules::IgnoreSource> sources;
  std::optional<walk::WalkIgnoreRules> rules;
};

// What a pass reads of the picker once, under the read lock.
struct Snapshot {
  std::string base;
  IgnoreOptions ignore;
  bool follow_symlinks = false;
  bool has_repository = false;
  std::shared_ptr<const walk::IgnoreRules> rules;
  std::shared_ptr<walk::DirHook> walk_hook;
  std::shared_ptr<std::atomic<bool>> cancelled;
  WriterRepository repository;

  walk::IgnoreCheckContext ignore_context() const {
    intake::Context c;
    c.base = base;
    c.rules = rules;
    c.disable_git = ignore.disable_git;
    c.repository = repository;
    return c.ignore_context();
  }
  bool is_cancelled() const { return cancelled->load(std::memory_order_acquire); }
};

inline std::string join(const std::string& base, std::string_view rel) {
  if (rel.empty()) return base;
  std::string out = base;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

// What the plan asks for: walks of whole folders (already walked once `walk_roots` ran) and single paths.
struct Plan {
  std::vector<std::string> requested;  // requested walks (lost events, ignore files), sorted, unique
  std::vector<Check> checks;           // after `walk_roots`: the file and gone checks outside every walk
  std::vector<std::string> roots;      // walk roots, sorted, nested ones dropped
  std::vector<DirWalk> dir_walks;      // filled by `walk_roots`
};

// ---- records and preparation ----

struct Record {
  bool expect = false;  // a live entry with the identity below is expected
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::uint32_t modified_nanos = 0;
  std::uint32_t change_token = 0;
  std::uint32_t inode_token = 0;
  std::string path;  // absolute
  bool changed = false;
  bool found = false;
  bool binary = false;
  bool content_indexed = false;
};

struct Prepared {
  enum class Kind { Update, New, Skip } kind = Kind::Skip;
  bool exists = false;
  FileItem item;    // size, times, tokens, flags (and for New the whole entry but its path)
  std::string rel;  // New: path relative to the base
  std::optional<std::string> content;
};

inline watch::FileIdentity identity_of(const FileItem& f) { return {f.size, f.modified, f.inode_stamp}; }

inline bool same_identity(const FileItem& a, const FileItem& b) {
  return a.size == b.size && a.modified == b.modified && a.modified_nanos == b.modified_nanos &&
         a.ctime_stamp == b.ctime_stamp && a.inode_stamp == b.inode_stamp;
}

struct Records {
  std::vector<Record> records;
  std::size_t scanned_files = 0;  // files of the last full scan (sorted); the rest were appended since
  bool dropped_new = false;       // new files were left out for want of room
};

// ---- apply ----

struct ApplyOutcome {
  watch::AppliedChanges applied;
  std::unordered_map<std::string, std::string> renames;  // new path -> old path
  std::size_t appended = 0;                               // files appended after the last full scan
};

// ---- the steps, in the order of a pass ----

// 0. What the pass reads of the picker once; none when the picker is gone.
std::optional<Snapshot> read_snapshot(const std::shared_ptr<SharedPickerInner>& shared, WriterRepository repository);

// 1. Plan (read-locked lookups): the pass's input walks (a full rebuild or an overflowing walk set walks the
//    base; git checkouts whose exclude rules changed walk their tree), requested walks, one check per path.
Plan plan_pass(const Snapshot& snap, const std::shared_ptr<SharedPickerInner>& shared, const PendingChangeSet& set,
               const git_changes::GitChanges& git, const walk::IgnoreCheckContext& ignore,
               platform::fs::FileSystem& files);

// 2. Walks every root without locks; checks below a walked root are dropped.
void walk_roots(const Snapshot& snap, Plan& plan, platform::fs::FileSystem& files);

// 3. Records (read lock); none when the picker is gone.
std::optional<Records> collect_records(const std::shared_ptr<SharedPickerInner>& shared, const Snapshot& snap,
                                       const PendingChangeSet& set, const Plan& plan);

// 4. Preparation without locks; none when the pass was cancelled.
std::optional<std::vector<std::pair<Record, Prepared>>> prepare_records(const Snapshot& snap,
                                                                       std::vector<Record> records,
                                                                       platform::fs::FileSystem& files);

// 5. Apply under one write lock, then pair renames (the walks' findings are moved into the index); none
//    when the picker is gone or cancelled.
std::optional<ApplyOutcome> apply_under_lock(const std::shared_ptr<SharedPickerInner>& shared, Plan& plan,
                                             std::vector<std::pair<Record, Prepared>>& prepared,
                                             std::size_t scanned_files, const PendingChangeSet& set);

}  // namespace quarn_search::live::reconcile
