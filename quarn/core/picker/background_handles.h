// The handles a picker holds of the background machinery that watches its base and refreshes git statuses.
// The picker only keeps and releases them and forwards a few requests; the watching and git-status layers
// implement them.
// Thread-safety: as stated per implementation; every member may be called from any thread, `stop` and
// `signal_shutdown` more than once.
#pragma once

#include <memory>

#include "quarn/core/git/git_dirs.h"
#include "quarn/core/git/status_worker.h"
#include "quarn/core/picker/writer/channel.h"
#include "quarn/core/walk/walk_base.h"

namespace quarn_search::live {
struct Watches;
}  // namespace quarn_search::live

namespace quarn_search {

// The file watcher of one picker.
class BackgroundWatcher {
 public:
  // Implementations stop the watcher when released.
  virtual ~BackgroundWatcher() = default;
  virtual void stop() = 0;
  // The git directories the watcher follows (shared with its thread).
  virtual std::shared_ptr<GitDirs> git_dirs() const = 0;
  // Queues a request to bring the watches of git reference files up to date; the watcher releases `done`
  // once it has. False when the request could not be queued. Never blocks.
  virtual bool request_ref_watch_sync(picker::writer::ReplySender<bool> done) = 0;
  // Queues the announcement of git state the listeners have not seen yet. False when it was not queued.
  virtual bool announce_git_state() = 0;
  // From now on, watches that restart the outside stream are followed by the restart rounds (raised when
  // the walk of the scan that started this watcher begins).
  virtual void enable_follow_up_restarts() = 0;
  // A fresh per-directory callback for one walk (scan or reconcile pass): it finds repositories below the
  // base and has the watcher follow them. Called from the walker threads.
  virtual std::shared_ptr<walk::DirHook> directory_hook() = 0;
  // The watcher's shared state, as the reconcile and git-state passes of the live layer read it (null for a
  // watcher that keeps none).
  virtual std::shared_ptr<live::Watches> watches() const = 0;
};

}  // namespace quarn_search
