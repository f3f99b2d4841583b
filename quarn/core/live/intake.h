// The change intake: one debounced batch of file-system events becomes an ordered list of `Change`
// records for the pending change set (changed_paths.h).
//
// Per event, per path: Access reads and opens are dropped; a lost-events event asks for a full rescan (no
// paths, or a path at or above the base), a git rescan (a git path) or a subtree walk (a path of the tree
// whose parent is not ignored); a rename with both ends in the tree is a `Rename` before its two paths; a
// structural change of the base itself is a full rescan; git paths (outside the base, under a ".git"
// component or under the repository's git directory) are `Git` records unless they lie in the object
// store; paths of the tree whose parent is ignored are dropped; ".gitignore" and ".ignore" files are
// `IgnoreFile` unless their kind of rules is switched off; everything else is a `Path` with the structural
// flag of its kind (creations and removals of anything but a plain file, renames, permission and
// ownership changes). Lost events are logged as WARN "Recrawling after lost events" with the path and
// reason.
//
// The git-state scan's watch snapshot does not exist yet: every git path that is not in an object store
// becomes a `Git` record.
// Thread-safety: runs on the index writer; takes the picker's read lock twice, briefly.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quarn/core/picker/writer/change_intake.h"
#include "quarn/core/walk/ignore_rules.h"
#include "quarn/debouncer/event.h"

namespace quarn_search {
class SharedPickerInner;
}

namespace quarn_search::live {

namespace change {
struct Git {
  quarn_debouncer::Event event;  // restricted to one path
};
struct Path {
  std::string path;
  bool structural = false;
};
struct FullRescan {};
struct WalkSubtree {
  std::string path;
};
struct IgnoreFile {
  std::string path;
};
struct Rename {
  std::string from;
  std::string to;
};
struct GitRescan {
  std::string path;
};
}  // namespace change

using Change = std::variant<change::Git, change::Path, change::FullRescan, change::WalkSubtree, change::IgnoreFile,
                            change::Rename, change::GitRescan>;

// Whether a change of this kind may change the tree's shape (see the file comment).
bool is_structural(const quarn_debouncer::EventKind& kind);

namespace intake {

// What the intake consults besides the events: the index's base and ignore state and its repository.
struct Context {
  std::string base;
  std::shared_ptr<const walk::IgnoreRules> rules;
  bool disable_git = false;
  bool disable_ignore_files = false;
  WriterRepository repository;

  walk::IgnoreCheckContext ignore_context() const;
  bool is_git_path(const std::string& path) const;
  // A git path inside an object store (below a git directory's or the repository's "objects").
  bool is_object_path(const std::string& path) const;
};

std::vector<Change> classify_events(const std::shared_ptr<SharedPickerInner>& shared,
                                    std::vector<quarn_debouncer::StampedEvent> events, WriterRepository repository);

}  // namespace intake

}  // namespace quarn_search::live
