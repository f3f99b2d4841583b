/*
 * Turns watcher and listener callbacks into a merged, bounded list of pending events that a
 * forwarder collects through `take`. Paths are first made relative to the watched directory, then
 * the events are queued under the mutex if their generation is still current. Too many pending
 * events, or a raw event that cannot be expressed as a single change, replace the list with one
 * owed rescan. Signals are given after the mutex is released, so a woken forwarder finds the new
 * state without waiting for the caller's lock. After `advance_generation`, callbacks must pass the
 * number it returned.
 */
#include "quarn/mcp/watch/subscription_state.h"

#include <algorithm>

#include "common/path/path.h"
#include "common/utf8/utf8.h"

namespace quarn_mcp::watch {

namespace {

// The digit leads the key, so a refs event for "a" ("2a") and a file event for "a" ("0a") do not
// merge.
char key_class(EventKind kind) {
  switch (kind) {
    case EventKind::Repository: return '1';
    case EventKind::Refs: return '2';
    default: return '0';
  }
}

std::string key_of(EventKind kind, std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  key.push_back(key_class(kind));
  key.append(path);
  return key;
}

std::string text_of(std::string_view path) {
  std::string text = common::utf8::to_lossy(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

// ---- EventQueue ----

void EventQueue::queue_event(Event event) {
  // After Created a and Renamed a to b, a new Created a must not withdraw the first one, which the
  // client needs before the rename.
  if (event.kind == EventKind::Renamed && event.from) keys_.erase(key_of(EventKind::Created, *event.from));
  std::string key = key_of(event.kind, event.path);
  const auto it = keys_.find(key);
  if (it == keys_.end() || !entries_[it->second]) return append(std::move(event), std::move(key));
  Event& pending = *entries_[it->second];
  if (event.kind == EventKind::Modified &&
      (pending.kind == EventKind::Created || pending.kind == EventKind::Renamed)) {
    return;
  }
  // With Renamed a to b pending, Removed b yields Removed a followed by Removed b. `pending` must
  // not be used after `append`, which may reallocate the entries.
  if (event.kind == EventKind::Removed && pending.kind == EventKind::Renamed) {
    pending.kind = EventKind::Removed;
    if (pending.from) pending.path = std::move(*pending.from);
    pending.from.reset();
    return append(std::move(event), std::move(key));
  }
  // Emptying the slot instead of erasing it keeps the positions stored in `keys_` valid.
  entries_[it->second].reset();
  --live_;
  append(std::move(event), std::move(key));
}

void EventQueue::append(Event event, std::string key) {
  keys_[std::move(key)] = entries_.size();
  entries_.emplace_back(std::move(event));
  ++live_;
  // With one live entry, compaction starts at the 131st slot.
  if (entries_.size() > 2 * live_ + 128) compact();
}

void EventQueue::compact() {
  std::erase_if(entries_, [](const auto& e) { return !e.has_value(); });
  keys_.clear();
  // Positions have shifted, so the keys are rebuilt. Where two entries share a key, the later one
  // wins.
  for (std::size_t i = 0; i < entries_.size(); ++i) keys_[key_of(entries_[i]->kind, entries_[i]->path)] = i;
}

void EventQueue::reset() {
  entries_.clear();
  keys_.clear();
  live_ = 0;
  rescan_ = true;
}

bool EventQueue::take_rescan() { return std::exchange(rescan_, false); }

std::vector<Event> EventQueue::take_events() {
  std::vector<Event> out;
  out.reserve(live_);
  for (auto& e : entries_)
    if (e) out.push_back(std::move(*e));
  entries_.clear();
  keys_.clear();
  live_ = 0;
  return out;
}

// ---- SubscriptionState ----

void SubscriptionState::deliver_batch(std::uint64_t generation, const std::string& dir,
                                      const std::vector<quarn_search::watch::WatchEvent>& batch) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // `advance_generation` takes the same lock, so an old batch is either queued before the move
    // and discarded by it, or refused here.
    if (generation != generation_) return;
    for (const auto& raw : batch) {
      auto event = translate(dir, raw);
      if (!event) continue;
      if (closed_ || queue_.rescan_owed()) break;
      // Set before the resets below, so an owed rescan also wakes the forwarder.
      changed = true;
      if (event->kind == EventKind::Rescan) {
        queue_.reset();
        break;
      }
      queue_.queue_event(std::move(*event));
      if (queue_.live() > kPendingLimit) {
        queue_.reset();
        break;
      }
    }
  }
  if (changed) signal();
}

void SubscriptionState::deliver_listener(std::uint64_t generation, const std::string& dir, EventKind kind,
                                         std::string_view path) {
  const std::string normal = common::path::clean(path);
  Event event;
  event.kind = kind;
  // For a `dir` of "/r/src", "/r/src/a" becomes "a". The enclosing "/r" keeps its full text, and
  // unrelated paths are ignored.
  if (auto below = path_below(dir, normal)) {
    event.path = std::move(*below);
  } else if (common::path::starts_with(dir, normal)) {
    event.path = text_of(normal);
  } else {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != generation_ || closed_ || queue_.rescan_owed()) return;
    queue_.queue_event(std::move(event));
    if (queue_.live() > kPendingLimit) queue_.reset();
  }
  signal();
}

void SubscriptionState::fail(quarn_service::ServiceError error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    final_ = std::move(error);
    closed_ = true;
  }
  signal();
}

void SubscriptionState::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  signal();
}

std::uint64_t SubscriptionState::advance_generation() {
  std::uint64_t next = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A closed subscription keeps its pending events and owes no rescan, yet its generation still
    // advances.
    if (!closed_) queue_.reset();
    next = ++generation_;
  }
  signal();
  return next;
}

std::uint64_t SubscriptionState::generation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

Take SubscriptionState::take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (queue_.take_rescan()) return Rescan{};
  if (queue_.live() == 0) {
    if (final_) {
      // The error is handed out once. `fail` also closed the subscription, so the next call
      // returns `End`.
      Final f{std::move(*final_)};
      final_.reset();
      return f;
    }
    if (closed_) return End{};
    return Wait{};
  }
  return Events{queue_.take_events()};
}

// ---- translation ----

std::optional<std::string> path_below(std::string_view dir, std::string_view path) {
  auto rest = common::path::relative_to(path, dir);
  if (!rest) return std::nullopt;
  return text_of(*rest);
}

std::optional<Event> translate(const std::string& dir, const quarn_search::watch::WatchEvent& event) {
  using RawKind = quarn_search::watch::WatchEventKind;
  Event out;
  switch (event.kind) {
    case RawKind::Created:
    case RawKind::Modified:
    case RawKind::Removed: {
      auto rest = path_below(dir, event.path);
      if (!rest) return std::nullopt;
      out.path = std::move(*rest);
      out.kind = event.kind == RawKind::Created    ? EventKind::Created
                 : event.kind == RawKind::Modified ? EventKind::Modified
                                                   : EventKind::Removed;
      return out;
    }
    case RawKind::Renamed: {
      auto to = path_below(dir, event.path);
      auto from = event.from ? path_below(dir, *event.from) : std::nullopt;
      // A rename crossing the border of `dir` is seen from inside: moving in is a creation, moving
      // out a removal.
      if (to && from) {
        out.kind = EventKind::Renamed;
        out.path = std::move(*to);
        out.from = std::move(*from);
      } else if (to) {
        out.kind = EventKind::Created;
        out.path = std::move(*to);
      } else if (from) {
        out.kind = EventKind::Removed;
        out.path = std::move(*from);
      } else {
        return std::nullopt;
      }
      return out;
    }
    default:
      out.kind = EventKind::Rescan;
      return out;
  }
}

std::vector<std::vector<Event>> frames_of(std::vector<Event> events) {
  std::vector<std::vector<Event>> frames;
  // 300 events give frames of 128, 128 and 44, and an empty list gives no frame.
  for (std::size_t at = 0; at < events.size(); at += kEventsPerFrame) {
    const std::size_t end = std::min(events.size(), at + kEventsPerFrame);
    frames.emplace_back(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(at)),
                        std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return frames;
}

}  // namespace quarn_mcp::watch
