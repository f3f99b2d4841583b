// A scripted stand-in for the system watcher: records every batch update and answers with what the test
// says, so the end-of-batch planning and its recovery paths can be driven exactly.
#pragma once

#include "platform/fswatch/fswatch.h"
#include "watcher/state.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovanik::watcher::testing {

using platform::fswatch::Error;
using platform::fswatch::ErrorKind;
using platform::fswatch::Mode;
using platform::fswatch::UpdateError;
using platform::fswatch::WatchOp;

using UpdateResult = std::expected<void, UpdateError>;

class FakeWatcher : public platform::fswatch::Watcher {
 public:
  std::vector<std::vector<WatchOp>> calls;
  // Answers for the next calls, in order; when empty, every call succeeds.
  std::deque<UpdateResult> answers;

  UpdateResult update(std::span<const WatchOp> ops) override {
    calls.emplace_back(ops.begin(), ops.end());
    if (answers.empty()) return {};
    UpdateResult r = std::move(answers.front());
    answers.pop_front();
    return r;
  }
  std::vector<platform::fswatch::WatchedRoot> roots() const override { return {}; }
};

inline UpdateResult fail_at(size_t index, Error error) { return std::unexpected(UpdateError{std::move(error), index}); }
inline UpdateResult fail_unknown(Error error) { return std::unexpected(UpdateError{std::move(error), std::nullopt}); }

// A state with a fake watcher and a diagnostic sink that collects lines.
struct Harness {
  WatcherState state;
  FakeWatcher* fake;
  std::vector<std::string> stderr_lines;

  Harness() {
    auto w = std::make_unique<FakeWatcher>();
    fake = w.get();
    state.watcher = std::move(w);
    state.diagnostic = [this](std::string_view line) { stderr_lines.emplace_back(line); };
  }

  // Adds a subscription directly, as an accepted watch request would (without touching the file system).
  void subscribe(uint64_t id, const std::string& folder, bool recursive, bool names = false) {
    state.folders[folder].ids.insert(id);
    state.folders_to_update.insert(folder);
    state.ids_awaiting_started.insert(id);
    state.subscriptions[id] = FolderSubscription{folder, NoChange{}, recursive, names};
  }
};

}  // namespace tovanik::watcher::testing
