// The pending events of one watch subscription: what the watch callbacks queue and what the forwarder
// takes and writes as frames.
//
// `EventQueue` (not thread-safe; used under `SubscriptionState`'s lock) keeps one pending entry per key
// (a key is the path with a class: 1 for "Repository", 2 for "Refs", 0 for every other kind) and merges:
// - a "Renamed" with a `from` first forgets the key of `from` (an entry pending there stays and is sent);
// - a new "Modified" while the pending entry is "Created" or "Renamed" is dropped;
// - a new "Removed" while the pending entry is "Renamed" turns that entry, in place, into "Removed" of the
//   rename's former path, and the new "Removed" is appended;
// - any other pair withdraws the pending entry (a tombstone, skipped when sending) and appends the new one.
// Tombstones are removed, keeping the order, when the list grows past 2 x live + 128 entries. `reset`
// drops everything and owes the client one "Rescan"; while one is owed nothing is queued.
//
// `SubscriptionState` adds the lock, the registration generation, the final error, the closed flag and
// the forwarder's wake-up signal (one permit: signals given while the forwarder is not waiting end its next
// wait at once, several count as one). Callbacks queue whole batches under one lock; a batch of another
// generation is dropped; more than 4,096 pending entries reset the queue.
// Thread-safety: `SubscriptionState` members are safe from any thread; the lock is never held across a
// wait or I/O.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/async/watch_cell.h"
#include "quarn/core/picker/watch_registry.h"
#include "quarn/service/program_reply.h"
#include "quarn/service/service_error.h"

namespace quarn_mcp::watch {

using Event = quarn_service::WatchEvent;
using EventKind = quarn_service::WatchEvent::Kind;

inline constexpr std::uint64_t kPendingLimit = 4096;
inline constexpr std::size_t kEventsPerFrame = 128;

class EventQueue {
 public:
  void queue_event(Event event);
  // Drops everything and owes a "Rescan".
  void reset();
  // Reads and clears the owed "Rescan".
  bool take_rescan();
  // The pending events in order (tombstones skipped); the queue is empty afterwards.
  std::vector<Event> take_events();

  std::uint64_t live() const { return live_; }
  bool rescan_owed() const { return rescan_; }
  std::size_t entry_count() const { return entries_.size(); }  // tombstones included

 private:
  void append(Event event, std::string key);
  void compact();

  std::vector<std::optional<Event>> entries_;  // nullopt: a tombstone
  std::unordered_map<std::string, std::size_t> keys_;
  std::uint64_t live_ = 0;
  bool rescan_ = false;
};

// What the forwarder takes in one step.
struct Rescan {};
struct Events {
  std::vector<Event> events;
};
struct Final {
  quarn_service::ServiceError error;
};
struct End {};
struct Wait {};
using Take = std::variant<Rescan, Events, Final, End, Wait>;

class SubscriptionState {
 public:
  // The file form of the callbacks: translates a batch (paths below `dir`), queues it unless `generation`
  // is not the current one, and wakes the forwarder when anything changed.
  void deliver_batch(std::uint64_t generation, const std::string& dir,
                     const std::vector<quarn_search::watch::WatchEvent>& batch);
  // The listener form: one "Repository" or "Refs" path.
  void deliver_listener(std::uint64_t generation, const std::string& dir, EventKind kind, std::string_view path);
  // Records the error that ends the subscription (an earlier one is dropped) and closes it.
  void fail(quarn_service::ServiceError error);
  // Closes the subscription: nothing more is queued.
  void close();
  // A move to another index: drops what is queued and owes a "Rescan" (unless closed); returns the new
  // generation.
  std::uint64_t advance_generation();
  std::uint64_t generation() const;

  // The forwarder's step, in this order: an owed "Rescan"; the pending events; when nothing is pending,
  // the final error, the end once closed, or Wait.
  Take take();
  // The wake-up signal's version; a wait for a change of it ends at once when a signal came after.
  std::uint64_t wake_version() const { return wake_.get().second; }
  common::async::WatchCell<std::uint64_t>& wake() { return wake_; }

 private:
  void signal() { wake_.set(0); }

  mutable std::mutex mu_;
  EventQueue queue_;
  std::optional<quarn_service::ServiceError> final_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  common::async::WatchCell<std::uint64_t> wake_{0};
};

// The path of `path` below `dir` as text ("" for `dir` itself, lossy UTF-8, "/" separators), or none when
// it does not lie below `dir` (component-wise).
std::optional<std::string> path_below(std::string_view dir, std::string_view path);
// One watcher event as the subscription reports it, or none when it concerns nothing below `dir`.
std::optional<Event> translate(const std::string& dir, const quarn_search::watch::WatchEvent& event);
// Splits a list of events into frames of at most 128.
std::vector<std::vector<Event>> frames_of(std::vector<Event> events);

}  // namespace quarn_mcp::watch
