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
// Cost: a tick touches only the queues whose front event is due (a heap of "next due" instants), so it is
// bounded by what is due, not by what is pending; its ordering compares paths only between events of equal
// instants. A removal finds the queues below its path in an ordered index of the queued paths instead of
// looking at every one.
// Thread-safety: none; the debouncer guards an instance with its data lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fs/fs.h"
#include "quarn/debouncer/event.h"

namespace quarn_debouncer {

// The pending events of one path, oldest first. Most paths hold one or two events: a vector with a moving
// head costs one small block per path where a deque would take a whole chunk.
class Queue {
 public:
  using iterator = std::vector<StampedEvent>::iterator;
  using const_iterator = std::vector<StampedEvent>::const_iterator;

  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  StampedEvent& front() { return items_[head_]; }
  const StampedEvent& front() const { return items_[head_]; }
  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }

  void push_back(StampedEvent e) { items_.push_back(std::move(e)); }
  void push_front(StampedEvent e);
  void pop_front();
  void pop_back();
  iterator erase(iterator it) { return items_.erase(it); }
  void clear() {
    items_.clear();
    head_ = 0;
  }

  // The instant under which the queue is listed in the due heap, if it is (see EventQueues).
  std::optional<Instant> listed;

 private:
  std::vector<StampedEvent> items_;
  std::size_t head_ = 0;  // items before it were taken
};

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
  // The queue of `path`, made (empty, and entered in the ordered index) when there is none.
  std::unordered_map<std::string, Queue>::iterator queue_of(std::string path);
  // Erases a queue; its entry in the ordered index goes later (see `ordered_`).
  void erase_queue(std::unordered_map<std::string, Queue>::iterator it);
  void handle_remove(Event event, Instant now);
  void handle_rename_from(Event event, Instant now);
  void handle_rename_to(Event event, Instant now);
  bool is_due(Instant t, Instant now) const { return t <= now && now - t >= timeout_; }
  // Lists `q` in the due heap under its front's instant unless it is listed at that instant or earlier.
  void schedule(const std::string& path, Queue& q);
  // Takes the due events of one queue (one per kind, the latest) into `out`.
  void take_due(Queue& q, Instant now, std::vector<StampedEvent>& out);

  struct DueEntry {
    Instant at;
    std::string path;
  };
  struct LaterFirst {
    bool operator()(const DueEntry& a, const DueEntry& b) const { return a.at > b.at; }
  };

  std::chrono::nanoseconds timeout_;
  platform::fs::FileSystem* files_;
  std::unordered_map<std::string, Queue> queues_;
  // (order_key, path) of every key of `queues_`, so the queues below a path are one range. Entries of
  // erased queues stay until a removal comes across them, the queues are all gone, or a new queue finds
  // twice as many entries as queues: a tick that empties many queues does not pay for them one by one.
  std::set<std::pair<std::string, std::string>> ordered_;
  // A min-heap of queue fronts. An entry is live while its queue is listed under its instant; entries left
  // behind by a queue that was replaced, emptied or listed earlier are skipped when they come up. A queue
  // whose front became later keeps its earlier entry, which then only brings the queue up early.
  std::vector<DueEntry> due_;
  // Reused by every tick.
  std::vector<std::optional<StampedEvent>> slots_;
  std::vector<std::pair<EventKind, std::size_t>> kind_slots_;
  std::optional<StampedEvent> rename_event_;
  std::optional<StampedEvent> rescan_event_;
};

std::vector<StampedEvent> sort_events(std::vector<StampedEvent> events);

// `path` spelled so that comparing the bytes of two keys orders their paths as `common::path::compare`
// does, and the key of a path is a proper prefix of the keys of exactly the paths below it: a mark for an
// absolute path, then each component followed by a NUL.
std::string order_key(std::string_view path);

}  // namespace quarn_debouncer
