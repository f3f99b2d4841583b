// Watch subscriptions of one shared index and the thread their callbacks run on.
//
// `WatchRegistry` keeps the subscriptions (a directory under the index's base, a pattern relative to it,
// ignore rules and a callback), matches the changes the index writer publishes against them in chunks of
// 128, and hands the matched events per subscription to its `CallbackDispatcher`. The dispatcher's thread
// ("quarn-watch-callback", started on first use) runs every callback and listener delivery, one at a time
// in queue order, catching what they throw.
//
// Contract
// - `subscribe_within(base, dir, pattern, ignores, callback)`: an empty pattern watches everything under
//   `dir`; a pattern with wildcards is a glob; otherwise an existing directory is watched with everything
//   below it and any other path exactly. Patterns reaching outside the base are refused
//   ("watch patterns must be inside the indexed base path"); a base other than the registry's fails with
//   `WatchBaseChanged`. Ids are process-wide, from 1.
// - `queue_events(base, events)`: events for another base, or with no subscriber, are dropped. A `Rescan`
//   event reaches every subscription; a rename reaches a subscription matching its old or its new path.
// - `rebase(base)`: a new base raises the generation and restamps every subscription, so deliveries queued
//   for the old base are never run; then (unless called on the callback thread) waits until the callback
//   thread has handled everything queued before. True when the base changed.
// - `remove(id)`: deliveries still queued for it are not run.
// - Destroying the dispatcher sends it a stop behind the queued work and joins its thread, except on the
//   callback thread itself (a callback released the last reference), where it lets the thread go.
// Thread-safety: every member may be called from any thread. The registry lock is taken before the
// dispatcher's and never held while a callback runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quarn/core/error/error.h"
#include "quarn/core/index/glob_match.h"

namespace platform::fs {
class FileSystem;
}

namespace quarn_search {

namespace watch {

enum class WatchEventKind { Created, Modified, Removed, Rescan, Renamed };

struct WatchEvent {
  std::string path;                 // absolute
  std::optional<std::string> from;  // the old path of a rename
  WatchEventKind kind = WatchEventKind::Modified;
  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

using RawWatchEvent = WatchEvent;
using WatchCallback = std::function<void(std::uint64_t id, const std::vector<WatchEvent>& events)>;

}  // namespace watch

struct WatchSub {
  struct Prefix {
    std::string path;  // "" matches everything
  };
  struct Exact {
    std::string path;
  };
  struct Glob {
    std::shared_ptr<const GlobPattern> pattern;
  };

  std::variant<Prefix, Exact, Glob> pattern;
  std::string dir;  // relative to the base, "" for the base itself
  std::vector<std::shared_ptr<const GlobPattern>> ignore_globs;
  std::vector<std::string> ignore_paths;
  std::shared_ptr<watch::WatchCallback> callback;
  std::uint64_t id = 0;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> active{true};

  // Bit i set when paths[i] (at most 128, relative to `dir`) matches the pattern and no ignore rule.
  unsigned __int128 match_paths(std::span<const std::string_view> paths, std::vector<std::uint32_t>& scratch) const;
};

struct CallbackDelivery {
  std::vector<watch::WatchEvent> events;
  std::shared_ptr<WatchSub> sub;
  std::uint64_t generation = 0;
};

class CallbackDispatcher {
 public:
  struct Batch {
    std::vector<CallbackDelivery> deliveries;
  };
  struct Listener {
    std::function<void()> call;
  };
  struct Flush {
    std::shared_ptr<struct FlushSignal> done;
  };
  struct Stop {};
  using Message = std::variant<Batch, Listener, Flush, Stop>;

  CallbackDispatcher() = default;
  CallbackDispatcher(const CallbackDispatcher&) = delete;
  CallbackDispatcher& operator=(const CallbackDispatcher&) = delete;
  ~CallbackDispatcher();

  // Starts the callback thread unless it runs; `WatchDispatcherStart` when it cannot be started.
  std::expected<void, Error> start();
  // Queues a message; logged and dropped when the thread is not running or has ended.
  void dispatch(Message message);
  // Starts the thread if needed and queues a one-shot listener call ("listeners cannot be notified" when
  // it cannot start).
  void deliver_listener(std::function<void()> call);
  // When the thread runs and this is not it: waits until everything queued before has been handled.
  void flush();
  bool running() const;
  bool on_callback_thread() const;

  struct Channel;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Channel> sender_;
  std::optional<std::thread> thread_;
};

class WatchRegistry {
 public:
  WatchRegistry() = default;
  // `files`: the check that a subscription's directory exists (null: the real file system; it must
  // outlive the registry).
  explicit WatchRegistry(platform::fs::FileSystem* files) : files_(files) {}

  std::expected<std::uint64_t, Error> subscribe_within(const std::filesystem::path& base, const std::string& dir,
                                                       std::string_view pattern,
                                                       const std::vector<std::string>& ignore_patterns,
                                                       watch::WatchCallback callback);
  void queue_events(const std::filesystem::path& base, std::vector<watch::RawWatchEvent> events);

  bool rebase(const std::filesystem::path& base);
  bool remove(std::uint64_t id);
  // Adds a subscription of everything, without callback, under `id` with the current generation.
  std::shared_ptr<WatchSub> add(std::uint64_t id);

  bool empty() const;
  std::optional<std::filesystem::path> base_path() const;
  std::uint64_t generation() const;
  std::vector<std::shared_ptr<WatchSub>> subscriptions() const;
  CallbackDispatcher& dispatcher() { return dispatcher_; }

  static constexpr std::size_t kChunk = 128;

 private:
  void insert(std::shared_ptr<WatchSub> sub);  // registry lock held

  mutable std::mutex mu_;
  std::optional<std::filesystem::path> base_;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<WatchSub>> subs_;
  CallbackDispatcher dispatcher_;
  platform::fs::FileSystem* const files_ = nullptr;
};

}  // namespace quarn_search

#include "quarn/core/watch/applied_changes.h"

namespace quarn_search::reconcile {

// The events of one reconcile pass for the registry's subscribers: `Removed` for tombstoned files that are
// not the old half of a rename, then `Created` or `Renamed` for added files, then `Modified` or `Renamed`
// for modified ones. `renames` maps new paths to old ones.
void publish_watch_events(const std::filesystem::path& base, WatchRegistry& registry,
                          const watch::AppliedChanges& changes,
                          const std::unordered_map<std::string, std::string>& renames);

}  // namespace quarn_search::reconcile
