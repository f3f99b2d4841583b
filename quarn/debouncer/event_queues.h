// The per-path event queues of one debouncer and the rules that fold raw events into them: later events
// that repeat what a queue already says are dropped, a removal drops what was pending below it, and the two
// halves of a rename with equal trackers become one rename event with both paths. `collect_due` takes the
// events that have aged at least the timeout, one per kind and path (the latest), in time order.
//
// Contract
// - `intake(event, now)`: one raw event at the instant `now`. Events without paths are dropped (logged at
//   info level) unless they carry `need_rescan`, in which case they replace the held rescan event.
// - `collect_due(now)`: the due events ordered by `sort_events`, the held rescan event first when it is
//   due. An instant later than `now` counts as age 0. A kind whose due event has a not-yet-due successor of
//   the same kind in its queue is held back with it.
// - `sort_events`: groups events by their last path (or ""), orders the groups by path component-wise and
//   merges them by the instants of their leading events; events of one path keep their order.
// Thread-safety: none; the debouncer guards an instance with its data lock.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fs/fs.h"
#include "quarn/debouncer/event.h"

namespace quarn_debouncer {

using Queue = std::deque<StampedEvent>;

// The front event is a create, or a rename whose source is unknown (the path appeared).
bool was_created(const Queue& q);
// The front event is a remove, or the source half of a rename (the path went away).
bool was_removed(const Queue& q);

class EventQueues {
 public:
  // `files`: the stat that tells a rename's sides apart when the event does not (null: the real file
  // system; it must outlive the queues).
  explicit EventQueues(std::chrono::nanoseconds timeout, platform::fs::FileSystem* files = nullptr)
      : timeout_(timeout), files_(files) {}

  void intake(Event event, Instant now);
  std::vector<StampedEvent> collect_due(Instant now);

  bool empty() const { return queues_.empty() && !rescan_event_ && !rename_event_; }
  std::size_t queued_paths() const { return queues_.size(); }

 private:
  void push_event(Event event, Instant time);
  void handle_remove(Event event, Instant now);
  void handle_rename_from(Event event, Instant now);
  void handle_rename_to(Event event, Instant now);
  bool is_due(Instant t, Instant now) const { return t <= now && now - t >= timeout_; }

  std::chrono::nanoseconds timeout_;
  platform::fs::FileSystem* files_;
  std::unordered_map<std::string, Queue> queues_;
  std::optional<StampedEvent> rename_event_;
  std::optional<StampedEvent> rescan_event_;
};

std::vector<StampedEvent> sort_events(std::vector<StampedEvent> events);

}  // namespace quarn_debouncer
