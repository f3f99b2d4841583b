// The reconcile: brings a live index in line with the disk for one pending change set, in place.
//
// Order of one pass (`apply_changes`, index writer thread; each step is a function of reconcile_steps.h):
// 1. Plan (picker read-locked only for lookups): requested walks (lost-event subtrees, folders of ignore
//    files whose content changed: "Ignore rules changed; walking their subtree"), then one `Check` per
//    changed path after an lstat: a file (`File`), something gone or ignored (`Gone`), or a folder
//    (`Dir`; walked when unknown to the index or changed structurally). A path below folders the index does
//    not know is replaced by a walk of the outermost unknown folder. Walk roots are sorted and nested
//    roots dropped.
// 2. Walk each root (walk::walk_base, sub-root) without locks; checks below a walked root are dropped.
// 3. Records (read lock): every walked file that is new, named by the batch, racy or whose identity
//    (size, modification time, tokens) changed, and every remaining file check. New files beyond the
//    1,024 appended after the last scan (or the list's free room) are all dropped.
// 4. Prepare without locks (stat, binary sniff, content of content-indexed files below 10 MiB); a raised
//    cancel flag stops the pass with nothing applied. A modification time within 50 ms (2 s for whole
//    seconds) of the stat is stored racy.
// 5. Apply under one write lock: walked subtrees (files and folders not found tombstoned or marked, ignore
//    rules replaced, found folders added or revived), removals, prepared files (each guarded: the entry
//    must still have the identity it was prepared against). Nothing is reallocated or reordered. Renames
//    are paired from the batch's rename events and from equal identities of removed and added files.
// 6. After the lock: watch subscribers are told (when `publish`), frecency history follows renames, Ai
//    mode records an access for added and changed files (at most once per 300 s), and the outcome is
//    returned: `index_update_rejected` when a change could not be stored, `overflow_capacity` when new
//    files were dropped or more than 1,024 are appended ("Watcher faced limit of index overflow.
//    Triggering rescan").
//
// The reconcile's own stats, binary sniffs and content reads go through a `platform::fs::FileSystem` (null:
// the real one): a changed path whose lstat fails is taken as gone, a walk root whose stat fails is not
// walked, and a file whose stat fails at preparation is removed (or, when new, not added); a content read
// that fails stores no content. The subtree walks, the ignore-file checks and the git-state scan are given
// the same file system: a folder a walk cannot list counts as empty, so what the index held below it
// leaves the index (as a full scan would leave it out), and a walk whose base cannot be listed fails and
// changes nothing below its root.
//
// Git state is followed beside the pass (git_changes.h), which hands the pass the walk roots its events
// need.
// Thread-safety: the index writer thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn/core/error/rescan_reason.h"
#include "quarn/core/picker/writer/change_intake.h"
#include "quarn/core/watch/applied_changes.h"
#include "quarn/core/live/changed_paths.h"

namespace platform::fs {
class FileSystem;
}

namespace quarn_search {
class SharedPickerInner;
}

namespace quarn_search::live {

// Modification nanoseconds of a file whose time was too close to its stat to trust.
inline constexpr std::uint32_t kRacyNanos = 4294967295u;
// Files appended after a full scan before a rescan rebuilds the sorted lists.
inline constexpr std::size_t kMaxAppendedFiles = 1024;
// Content read for the content overlay; larger files keep their old bigrams until the next full scan.
inline constexpr std::uint64_t kMaxOverlayFileBytes = 10485760;

namespace reconcile {

std::optional<RescanReason> apply_changes(const std::shared_ptr<SharedPickerInner>& shared,
                                          const FrecencyHandle& frecency, PickerMode mode,
                                          std::unique_ptr<PendingChangeSet> set, bool publish,
                                          WriterRepository repository, platform::fs::FileSystem* files = nullptr);

// Pairs removed and added files of equal identity (an identity met twice on one side pairs nothing);
// `taken_from`/`taken_to` are excluded. Returns new path -> old path.
std::unordered_map<std::string, std::string> pair_by_identity(
    const std::vector<std::pair<std::string, watch::FileIdentity>>& removed,
    const std::vector<std::pair<std::string, watch::FileIdentity>>& added);

// Copies frecency history over renames and, in Ai mode, records accesses of added and modified files.
void carry_frecency(const std::shared_ptr<SharedPickerInner>& shared, const FrecencyHandle& frecency,
                    PickerMode mode, const std::string& base, const watch::AppliedChanges& applied,
                    const std::unordered_map<std::string, std::string>& renames);

}  // namespace reconcile

// The watching layer's change intake (intake, pending set, reconcile) for the index writer; its passes
// read the disk through `files` (null: the real file system; it must outlive the intake).
std::shared_ptr<ChangeIntake> make_change_intake(platform::fs::FileSystem* files = nullptr);

}  // namespace quarn_search::live
