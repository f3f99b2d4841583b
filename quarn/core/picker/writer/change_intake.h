// How the index writer hands debounced change batches to the watching layer, which classifies them, folds
// them into a pending change set and reconciles the set with the disk (the layer lives above this one and
// installs itself once per process with `set_change_intake`; without it, batches are dropped and only full
// rescans bring the index up to date).
//
// Contract
// - `new_set(base)` gives an empty set rooted at the base. `collect` classifies one batch and folds it into
//   a set; a set collects any number of batches and is applied exactly once (or dropped unapplied).
// - `apply` runs on the writer thread without any picker lock held; it takes the locks it needs itself
//   and returns the reason for a full rescan when a change could not be stored in place.
// Thread-safety: called from the writer thread only; the installed intake may be set and read from any
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn/core/error/rescan_reason.h"
#include "quarn/core/git/repository.h"
#include "quarn/core/picker/picker_types.h"
#include "quarn/debouncer/event.h"

namespace quarn_search {

class SharedPickerInner;

// A pending change set, opaque to the writer.
class PendingChanges {
 public:
  virtual ~PendingChanges() = default;
};

// The repository the intake and reconcile consult for git's ignore rules and git paths.
struct WriterRepository {
  const RepositoryRecord* record = nullptr;
  const RepositoryOps* ops = nullptr;
};

class ChangeIntake {
 public:
  virtual ~ChangeIntake() = default;
  virtual std::unique_ptr<PendingChanges> new_set(const std::string& base_path) = 0;
  virtual void collect(PendingChanges& set, const std::shared_ptr<SharedPickerInner>& shared,
                       std::vector<quarn_debouncer::StampedEvent> events, WriterRepository repository) = 0;
  virtual std::optional<RescanReason> apply(const std::shared_ptr<SharedPickerInner>& shared,
                                            const FrecencyHandle& frecency, PickerMode mode,
                                            std::unique_ptr<PendingChanges> set, bool publish,
                                            WriterRepository repository) = 0;
};

void set_change_intake(std::shared_ptr<ChangeIntake> intake);
std::shared_ptr<ChangeIntake> change_intake();

}  // namespace quarn_search
