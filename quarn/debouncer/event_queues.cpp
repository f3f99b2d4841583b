#include "quarn/debouncer/event_queues.h"

#include <algorithm>
#include <cstdint>
#include <queue>
#include <utility>

#include "common/path/path.h"
#include "quarn/core/log/logger.h"
#include "platform/fs/file_type.h"

namespace quarn_debouncer {
namespace {

constexpr const char* kTarget = "quarn_notify_debouncer_full";

bool path_exists(platform::fs::FileSystem* files, const std::string& path) {
  return platform::fs::file_type(platform::fs::or_system(files), path.c_str()).has_value();
}

const std::string& key_path(const StampedEvent& e) {
  static const std::string empty;
  return e.event.paths.empty() ? empty : e.event.paths.back();
}

}  // namespace

void Queue::push_front(StampedEvent e) {
  if (head_ > 0) {
    items_[--head_] = std::move(e);
  } else {
    items_.insert(items_.begin(), std::move(e));
  }
}

void Queue::pop_front() {
  if (++head_ == items_.size()) clear();
}

void Queue::pop_back() {
  items_.pop_back();
  if (empty()) clear();
}

bool was_created(const Queue& q) {
  if (q.empty()) return false;
  const EventKind& k = q.front().event.kind;
  return k.is_create() || k.is_name(RenameMode::To);
}

bool was_removed(const Queue& q) {
  if (q.empty()) return false;
  const EventKind& k = q.front().event.kind;
  return k.is_remove() || k.is_name(RenameMode::From);
}

void EventQueues::intake(Event event, Instant now) {
  QLOG_TRACE(kTarget, "raw event: " + debug_text(event));
  if (event.attrs.need_rescan) {
    rescan_event_ = StampedEvent{std::move(event), now};
    return;
  }
  if (event.paths.empty()) {
    QLOG_INFO(kTarget, "skipping event with no paths: " + debug_text(event));
    return;
  }
  const EventKind& k = event.kind;
  switch (k.tag) {
    case KindTag::Create:
      push_event(std::move(event), now);
      return;
    case KindTag::Remove:
      handle_remove(std::move(event), now);
      return;
    case KindTag::Other:
      return;
    case KindTag::Modify:
      if (k.modify == ModifyKind::Name) {
        switch (k.rename) {
          case RenameMode::Any:
            if (path_exists(files_, event.paths.front())) handle_rename_to(std::move(event), now);
            else handle_rename_from(std::move(event), now);
            return;
          case RenameMode::To:
            handle_rename_to(std::move(event), now);
            return;
          case RenameMode::From:
            handle_rename_from(std::move(event), now);
            return;
          case RenameMode::Both:
          case RenameMode::Other:
            return;
        }
      }
      push_event(std::move(event), now);
      return;
    case KindTag::Any:
    case KindTag::Access:
      push_event(std::move(event), now);
      return;
  }
}

std::string order_key(std::string_view path) {
  std::string key(1, common::path::is_absolute(path) ? '\1' : '\0');
  key.reserve(path.size() + 2);
  common::path::Components it(path);
  while (auto c = it.next()) {
    key.append(c->text);
    key.push_back('\0');
  }
  return key;
}

std::unordered_map<std::string, Queue>::iterator EventQueues::queue_of(std::string path) {
  auto [it, fresh] = queues_.try_emplace(std::move(path));
  if (!fresh) return it;
  if (ordered_.size() >= 2 * queues_.size() + 1024) {  // mostly entries of erased queues: start afresh
    ordered_.clear();
    for (const auto& [p, q] : queues_) ordered_.emplace(order_key(p), p);
  } else {
    ordered_.emplace(order_key(it->first), it->first);
  }
  return it;
}

void EventQueues::erase_queue(std::unordered_map<std::string, Queue>::iterator it) {
  queues_.erase(it);
  if (queues_.empty()) ordered_.clear();
}

void EventQueues::push_event(Event event, Instant time) {
  auto it = queues_.find(event.paths.front());
  if (it == queues_.end()) {
    it = queue_of(event.paths.front());
    it->second.push_back(StampedEvent{std::move(event), time});
    schedule(it->first, it->second);
    return;
  }
  const EventKind& k = event.kind;
  const bool creates_or_changes = k.is_create() || (k.is_modify() && k.modify != ModifyKind::Name);
  if (creates_or_changes && was_created(it->second)) return;  // "created" already says it
  it->second.push_back(StampedEvent{std::move(event), time});
  schedule(it->first, it->second);
}

void EventQueues::schedule(const std::string& path, Queue& q) {
  if (q.empty()) return;
  const Instant at = q.front().time;
  if (q.listed && *q.listed <= at) return;
  q.listed = at;
  due_.push_back(DueEntry{at, path});
  std::push_heap(due_.begin(), due_.end(), LaterFirst{});
}

void EventQueues::handle_remove(Event event, Instant now) {
  const std::string path = event.paths.front();
  // A pending rename into the removed tree is the only trace of its origin's disappearance: dropping it
  // with the rest would keep the origin alive for every receiver, so each such origin is removed too.
  std::vector<std::string> origins;
  auto keep_origins = [&](const Queue& q) {
    for (const auto& e : q) {
      if (e.event.kind.is_name(RenameMode::Both) && e.event.paths.size() == 2 &&
          !common::path::starts_with(e.event.paths.front(), path)) {
        origins.push_back(e.event.paths.front());
      }
    }
  };
  // The queues strictly below `path`: their keys extend its key (the empty relative path is above every
  // path, absolute ones included).
  const std::string key = order_key(path);
  std::vector<std::string> below;
  if (key.size() == 1 && key[0] == '\0') {
    for (const auto& [p, q] : queues_) {
      if (common::path::is_strict_ancestor(path, p)) below.push_back(p);
    }
  } else {
    auto o = ordered_.upper_bound(std::pair(key, std::string()));
    while (o != ordered_.end() && o->first.starts_with(key)) {
      if (o->first.size() == key.size()) {  // `path` itself, maybe spelled otherwise: not below it
        ++o;
        continue;
      }
      below.push_back(o->second);
      o = ordered_.erase(o);  // its queue, if still there, is erased below
    }
  }
  for (const std::string& p : below) {
    auto it = queues_.find(p);
    if (it == queues_.end()) continue;  // erased before
    keep_origins(it->second);
    erase_queue(it);
  }
  auto it = queues_.find(path);
  if (it != queues_.end()) {
    keep_origins(it->second);
    it->second.clear();
    it->second.push_back(StampedEvent{std::move(event), now});
    schedule(it->first, it->second);
  } else {
    push_event(std::move(event), now);
  }
  for (auto& origin : origins) {
    Event gone{EventKind::remove_of(RemoveKind::Any), {std::move(origin)}, {}};
    handle_remove(std::move(gone), now);
  }
}

void EventQueues::handle_rename_from(Event event, Instant now) {
  rename_event_ = StampedEvent{event, now};
  push_event(std::move(event), now);
}

void EventQueues::handle_rename_to(Event event, Instant now) {
  std::optional<StampedEvent> pending = std::move(rename_event_);
  rename_event_.reset();
  const bool paired = pending && pending->event.attrs.tracker && event.attrs.tracker &&
                      *pending->event.attrs.tracker == *event.attrs.tracker && !pending->event.paths.empty();
  if (!paired) {
    push_event(std::move(event), now);
    return;
  }
  const std::string from = pending->event.paths.front();
  const Instant from_time = pending->time;
  const std::string to = event.paths.front();

  Queue source;
  if (auto it = queues_.find(from); it != queues_.end()) {
    source = std::move(it->second);
    erase_queue(it);
  }
  if (!source.empty()) source.pop_back();  // the rename-from queued by handle_rename_from

  // A rename of a path that was itself renamed within the window keeps the first origin.
  std::string origin = from;
  Instant origin_time = from_time;
  for (auto it = source.begin(); it != source.end(); ++it) {
    if (it->event.kind.is_name(RenameMode::Both)) {
      origin = it->event.paths.front();
      origin_time = it->time;
      source.erase(it);
      break;
    }
  }
  if (was_removed(source)) {
    StampedEvent front = std::move(source.front());
    source.pop_front();
    auto at = queue_of(front.event.paths.front());
    at->second.clear();
    at->second.push_back(std::move(front));
    schedule(at->first, at->second);
  }
  for (auto& e : source) e.event.paths = {to};
  if (!was_created(source)) {
    Event both{EventKind::modify_name(RenameMode::Both), {origin, to}, event.attrs};
    source.push_front(StampedEvent{std::move(both), origin_time});
  }
  source.listed.reset();
  auto it = queues_.find(to);
  if (it == queues_.end()) {
    it = queue_of(to);
    it->second = std::move(source);
    schedule(it->first, it->second);
    return;
  }
  Queue& target = it->second;
  if (!was_created(target)) {
    Event remove{EventKind::remove_of(RemoveKind::Any), {to}, {}};
    if (!was_removed(target)) remove.attrs.info = "override";
    source.push_front(StampedEvent{std::move(remove), origin_time});
  }
  target = std::move(source);  // unlisted: the target's entry, if any, is left behind
  schedule(it->first, target);
}

std::vector<StampedEvent> EventQueues::collect_due(Instant now) {
  std::vector<StampedEvent> out;
  if (rescan_event_ && is_due(rescan_event_->time, now)) {
    QLOG_TRACE(kTarget, "debounced event: " + debug_text(rescan_event_->event));
    out.push_back(std::move(*rescan_event_));
    rescan_event_.reset();
  }
  while (!due_.empty() && is_due(due_.front().at, now)) {
    std::pop_heap(due_.begin(), due_.end(), LaterFirst{});
    DueEntry entry = std::move(due_.back());
    due_.pop_back();
    auto it = queues_.find(entry.path);
    if (it == queues_.end() || it->second.listed != entry.at) continue;  // left behind
    Queue& q = it->second;
    q.listed.reset();
    take_due(q, now, out);
    // What is left starts with an event that is not due yet, so it is listed for a later tick.
    if (q.empty()) erase_queue(it);
    else schedule(it->first, q);
  }
  if (due_.empty()) due_.shrink_to_fit();
  return sort_events(std::move(out));
}

void EventQueues::take_due(Queue& q, Instant now, std::vector<StampedEvent>& out) {
  slots_.clear();
  kind_slots_.clear();
  auto slot_of = [&](const EventKind& k) -> std::size_t* {
    for (auto& [kind, pos] : kind_slots_)
      if (kind == k) return &pos;
    return nullptr;
  };
  while (!q.empty()) {
    StampedEvent& front = q.front();
    std::size_t* pos = slot_of(front.event.kind);
    if (!is_due(front.time, now)) {
      if (pos) slots_[*pos].reset();  // a pending event of the same kind supersedes the due one
      break;
    }
    if (pos) {
      slots_[*pos].reset();
      *pos = slots_.size();
    } else {
      kind_slots_.emplace_back(front.event.kind, slots_.size());
    }
    slots_.emplace_back(std::move(front));
    q.pop_front();
  }
  for (auto& s : slots_) {
    if (!s) continue;
    QLOG_TRACE(kTarget, "debounced event: " + debug_text(s->event));
    out.push_back(std::move(*s));
  }
  slots_.clear();
}

std::vector<StampedEvent> sort_events(std::vector<StampedEvent> events) {
  if (events.size() < 2) return events;
  // Groups by key path in order of first appearance, their members listed group after group (`first[g]`
  // to `first[g + 1]` in `members`), each group in list order.
  std::unordered_map<std::string_view, std::uint32_t> group_of;
  group_of.reserve(events.size());
  std::vector<std::uint32_t> group(events.size());
  std::vector<std::uint32_t> first;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto [it, fresh] = group_of.try_emplace(key_path(events[i]), static_cast<std::uint32_t>(first.size()));
    if (fresh) first.push_back(0);
    group[i] = it->second;
    ++first[it->second];
  }
  const std::size_t groups = first.size();
  std::uint32_t sum = 0;
  for (auto& f : first) sum += std::exchange(f, sum);
  first.push_back(sum);
  std::vector<std::uint32_t> members(events.size());
  {
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < events.size(); ++i) members[fill[group[i]]++] = static_cast<std::uint32_t>(i);
  }
  const auto lead = [&](std::size_t g) -> const StampedEvent& { return events[members[first[g]]]; };
  // Groups are ordered by their leading instant, and by path only where instants tie: a burst stamps each
  // read of the watcher with one instant, so paths are compared within a read, not across the whole batch.
  // A group's key is made the first time its path is compared.
  std::vector<std::string> keys(groups);
  const auto key_of = [&](std::size_t g) -> const std::string& {
    if (keys[g].empty()) keys[g] = order_key(key_path(lead(g)));
    return keys[g];
  };
  // (instant, group): earlier first, then the smaller path, then the earlier group.
  using Entry = std::pair<Instant, std::size_t>;
  const auto before = [&](const Entry& a, const Entry& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second == b.second) return false;
    const int c = key_of(a.second).compare(key_of(b.second));
    return c != 0 ? c < 0 : a.second < b.second;
  };
  std::vector<StampedEvent> out;
  out.reserve(events.size());
  // When every group's later events are no later than its first, the merge takes each group whole at its
  // first instant: the output is the groups in order.
  bool whole = true;
  for (std::size_t g = 0; g < groups && whole; ++g) {
    for (std::uint32_t k = first[g] + 1; k < first[g + 1] && whole; ++k) {
      whole = events[members[k]].time <= lead(g).time;
    }
  }
  if (whole) {
    std::vector<Entry> order;
    order.reserve(groups);
    for (std::size_t g = 0; g < groups; ++g) order.emplace_back(lead(g).time, g);
    std::sort(order.begin(), order.end(), before);
    for (const auto& [t, g] : order) {
      for (std::uint32_t k = first[g]; k < first[g + 1]; ++k) out.push_back(std::move(events[members[k]]));
    }
    return out;
  }
  // Otherwise a merge: the group whose next event leads takes its events up to that instant. Events are
  // moved out as they go, so every key is made first.
  for (std::size_t g = 0; g < groups; ++g) key_of(g);
  const auto after = [&](const Entry& a, const Entry& b) { return before(b, a); };
  std::priority_queue<Entry, std::vector<Entry>, decltype(after)> heap(after);
  std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
  for (std::size_t g = 0; g < groups; ++g) heap.emplace(lead(g).time, g);
  while (!heap.empty()) {
    auto [t, g] = heap.top();
    heap.pop();
    std::uint32_t& n = next[g];
    while (n < first[g + 1] && events[members[n]].time <= t) out.push_back(std::move(events[members[n++]]));
    if (n < first[g + 1]) heap.emplace(events[members[n]].time, g);
  }
  return out;
}

}  // namespace quarn_debouncer
