// Everything the watcher's main thread owns: subscriptions, the folders they name, and what the current
// batch has produced. Only the main thread touches a WatcherState.
#pragma once

#include "platform/fswatch/fswatch.h"
#include "common/path/path.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace tovanik::watcher {

struct NoChange {};
struct AnyChange {};
struct NamedChanges {
  std::vector<std::string> names;  // in the order first reported this batch
  std::unordered_set<std::string> seen;
};
using PendingChange = std::variant<NoChange, AnyChange, NamedChanges>;

struct StartedEvent {
  uint64_t id;
};
struct LostEvent {
  uint64_t id;
};
struct ChangeEvent {
  uint64_t id;
  std::optional<std::vector<std::string>> names;
};
struct ErrorEvent {
  uint64_t id;
  std::optional<std::string> code;
  std::string message;  // at most 2048 UTF-16 code units
};
using WatchEvent = std::variant<StartedEvent, LostEvent, ChangeEvent, ErrorEvent>;

struct FolderSubscription {
  std::string folder;  // canonical, the key of its FolderWatch
  PendingChange pending;
  bool recursive = false;
  bool names = false;
};

enum class WatchState { not_watched, recursive, non_recursive };

struct FolderWatch {
  std::set<uint64_t> ids;
  WatchState state = WatchState::not_watched;
};

using PathSet = std::set<std::string, common::path::Less>;

struct WatcherState {
  std::unique_ptr<platform::fswatch::Watcher> watcher;
  std::vector<WatchEvent> events;
  std::optional<std::string> fatal;
  std::unordered_map<uint64_t, FolderSubscription> subscriptions;
  std::map<std::string, FolderWatch, common::path::Less> folders;
  PathSet folders_to_update;
  std::set<uint64_t> ids_awaiting_started;
  std::set<uint64_t> ids_with_changes;

  // Subscriptions whose folder was deleted or moved away this batch, and the folders concerned: the system
  // stops watching such a folder, so its subscriptions end at the end of the batch (after their last change).
  std::set<uint64_t> ids_gone;
  PathSet folders_gone;

  // Writes one whole line to standard error (the line feed is added). Replaceable in tests.
  std::function<void(std::string_view)> diagnostic;
};

}  // namespace tovanik::watcher
