// The handles a picker holds of the background machinery that watches its base and refreshes git statuses.
// The picker only keeps and releases them; the watching and git-status layers implement them.
// Thread-safety: as stated per implementation; `stop` and `signal_shutdown` may be called from any thread
// and more than once.
#pragma once

namespace quarn_search {

// The file watcher of one picker.
class BackgroundWatcher {
 public:
  // Implementations stop the watcher when released.
  virtual ~BackgroundWatcher() = default;
  virtual void stop() = 0;
};

// The git status worker of one picker.
class ScmStatusWorker {
 public:
  virtual ~ScmStatusWorker() = default;
  virtual void signal_shutdown() = 0;
};

}  // namespace quarn_search
