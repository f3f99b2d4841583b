// SharedIndex: one in-memory index shared by every session whose scope it serves, and IndexHandle, what a
// session holds of it.
//
// Contract
// - Every field is set by the bootstrap (bootstrap.h) and never changes, except the readiness cell, which
//   goes from false to true once (the readiness task sets it), and the status atomics, which the index's
//   own threads publish.
// - `ready()` reads the readiness cell; `watcher()` is the reported watcher state (disabled, starting,
//   ready, failed, stopped) from the published status byte, the stop flag and the watch switch.
// - Releasing the last strong reference tears the index down: under the picker slot's write lock, when a
//   picker is installed, the stop flag is raised and the picker's watcher stopped; then the rest goes.
// - An IndexHandle is immutable: a session's handle is replaced, never changed. Its `relative` is the
//   session's directory below the index root ("" for the root, otherwise "a/b/").
// - WakeSignal keeps one stored wake-up: a raise while nobody waits ends the next wait at once.
// Thread-safety: every member may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/watch_cell.h"
#include "quarn/core/picker/picker_types.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/service/control.h"

namespace quarn_mcp::registry {

class WakeSignal {
 public:
  void raise() { cell_.set(0); }
  common::async::WatchCell<int>& cell() { return cell_; }

 private:
  common::async::WatchCell<int> cell_{0};
};

struct SharedIndex {
  SharedIndex() = default;
  SharedIndex(const SharedIndex&) = delete;
  SharedIndex& operator=(const SharedIndex&) = delete;
  ~SharedIndex();

  quarn_service::IndexOptions options;
  std::string root;
  std::optional<std::string> repository;
  std::string id;
  std::vector<std::string> warnings;
  std::shared_ptr<quarn_search::FrecencySlot> frecency;
  quarn_search::SharedFilePicker picker = quarn_search::SharedFilePicker::make();
  quarn_search::ScanSignals status = quarn_search::ScanSignals::make();
  bool watch = false;
  quarn_search::ListenerSubscription wake_registration;
  common::async::WatchCell<bool> ready_cell{false};

  bool ready() const { return ready_cell.get().first; }
  quarn_service::IndexWatcherState watcher() const;
  // The scan has settled (no walk, no scan, no queued rescan) and the watcher is no longer starting.
  bool settled() const;
  // The published raw watcher byte reads "starting" (1, 2, or above 5).
  bool watcher_starting() const;
};

struct IndexHandle {
  std::string relative;
  std::shared_ptr<SharedIndex> index;
};

using HandlePtr = std::shared_ptr<const IndexHandle>;

}  // namespace quarn_mcp::registry
