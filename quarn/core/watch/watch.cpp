/*
 * Turns published file changes into callback calls on one background thread.
 * `publish_watch_events` folds renames into the change lists, `queue_events` cuts the result into
 * chunks and matches them against the subscriptions, and the matched batches go through the
 * dispatcher's channel to `run_callback_thread`. A delivery carries the generation it was queued
 * under and shares ownership of its subscription. That number and the subscription's active flag
 * are tested just before the call, so removal and rebasing cancel queued work without searching
 * the queue. Matching holds the registry lock; callbacks run with none of these locks held.
 */
#include "quarn/core/watch/watch.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <unordered_set>

#include "common/path/path.h"
#include "platform/fs/file_type.h"
#include "platform/fs/fs.h"
#include "platform/thread/start.h"
#include "quarn/core/git/git_dirs.h"
#include "quarn/core/log/logger.h"
#include "quarn/query-parser/wildcard.h"

namespace quarn_search {

namespace {

constexpr const char* kTarget = "quarn_search::watch::watch";

// Shared by all registries, so an id is not reused when a registry is replaced. Relaxed order is
// enough because only the uniqueness of the number matters.
std::atomic<std::uint64_t> next_watch_id{1};

// Returns a view into the caller's text, which must outlive the result. Text of nothing but
// whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// `c_str()` ends at the first NUL, so "src\0x" would be tested as "src"; `subscribe_within`
// therefore looks for a NUL in the pattern before it asks.
bool is_existing_dir(platform::fs::FileSystem* files, const std::filesystem::path& p) {
  return platform::fs::is_directory(platform::fs::or_system(files), p.c_str());
}

// `path` relative to `dir` ("" when equal), or nothing when it is not `dir` or below it.
std::optional<std::string_view> under_dir(std::string_view path, std::string_view dir) {
  if (dir.empty()) return path;
  return common::path::strip_dir_prefix(path, dir);
}

// A prefix without components matches every path, which is how `Prefix{""}` takes everything.
// Otherwise whole components count: "src" covers "src/a.rs" but not "srcx/a.rs".
bool starts_with_components(std::string_view path, std::string_view prefix) {
  if (common::path::component_count(prefix) == 0) return true;
  return common::path::starts_with(path, prefix);
}

}  // namespace

// ---- matching ----

unsigned __int128 WatchSub::match_paths(std::span<const std::string_view> paths,
                                        std::vector<std::uint32_t>& scratch) const {
  unsigned __int128 mask = 0;
  // The cast comes before the shift because an int is too narrow for it; `i` must stay below 128,
  // the width of the mask.
  const auto bit = [](std::size_t i) { return static_cast<unsigned __int128>(1) << i; };
  if (const auto* g = std::get_if<Glob>(&pattern)) {
    scratch.clear();
    glob::filter_paths_by_pattern(*g->pattern, paths, scratch);
    for (auto i : scratch) mask |= bit(i);
  } else if (const auto* e = std::get_if<Exact>(&pattern)) {
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (common::path::equal(paths[i], e->path)) mask |= bit(i);
  } else {
    const auto& p = std::get<Prefix>(pattern).path;
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (starts_with_components(paths[i], p)) mask |= bit(i);
  }
  // Ignore rules only clear bits. For "src/a.tmp" and "src/a" under an empty pattern the mask
  // starts as binary 11; ignoring "*.tmp" reports index 0 and leaves 10. Once the mask is 0 no
  // further rule can change it.
  for (const auto& ignore : ignore_globs) {
    if (mask == 0) break;
    scratch.clear();
    glob::filter_paths_by_pattern(*ignore, paths, scratch);
    for (auto i : scratch) mask &= ~bit(i);
  }
  if (!ignore_paths.empty()) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!(mask & bit(i))) continue;
      for (const auto& ig : ignore_paths)
        if (starts_with_components(paths[i], ig)) {
          mask &= ~bit(i);
          break;
        }
    }
  }
  return mask;
}

// ---- dispatcher ----

struct FlushSignal {
  std::mutex mu;
  std::condition_variable cv;
  // Stays true once set, so a signal given before the waiter reaches its wait is still seen.
  bool done = false;
  void signal() {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  }
};

// The queue between senders and the callback thread. Both sides hold it by shared pointer, so it
// outlives the dispatcher when a callback destroys that and the thread still has to read its stop.
struct CallbackDispatcher::Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> queue;
  // Cleared under `mu` when the thread ends. From then on `send` refuses, so that no later message
  // lands in a queue nobody reads.
  bool receiver_alive = true;
  std::thread::id thread_id;

  // Moves from `m` only when it accepts it; after a false return the caller still has the message.
  bool send(Message& m) {
    std::lock_guard l(mu);
    if (!receiver_alive) return false;
    queue.push_back(std::move(m));
    cv.notify_one();
    return true;
  }
};

namespace {

// Handles one message at a time until it meets a stop. The channel is taken by value, which keeps
// it alive for as long as the loop runs.
void run_callback_thread(std::shared_ptr<CallbackDispatcher::Channel> ch) {
  for (;;) {
    CallbackDispatcher::Message m;
    {
      // The lock covers only the pop. A callback may therefore queue further messages on the same
      // channel without deadlocking.
      std::unique_lock l(ch->mu);
      ch->cv.wait(l, [&] { return !ch->queue.empty(); });
      m = std::move(ch->queue.front());
      ch->queue.pop_front();
    }
    if (std::holds_alternative<CallbackDispatcher::Stop>(m)) break;
    if (auto* batch = std::get_if<CallbackDispatcher::Batch>(&m)) {
      for (auto& d : batch->deliveries) {
        // Checked here and not at queue time, because either value can change while the batch
        // waits. A delivery stamped 1 is skipped once a rebase has set its subscription to 2.
        const bool live = d.sub->active.load(std::memory_order_acquire) &&
                          d.sub->generation.load(std::memory_order_acquire) == d.generation;
        if (live && d.sub->callback && *d.sub->callback) {
          try {
            (*d.sub->callback)(d.sub->id, d.events);
          } catch (...) {
            // An exception leaving a thread's function ends the process, so it is caught here and
            // the remaining deliveries still run.
            QLOG_ERROR(kTarget, "watch callback panicked", {{"sub", d.sub->id}});
          }
        }
        d.events.clear();
        // Drops the reference as soon as this delivery is done. If the subscription was already
        // removed, it and whatever its callback captured may be destroyed here, on the callback
        // thread.
        d.sub.reset();
      }
    } else if (auto* listener = std::get_if<CallbackDispatcher::Listener>(&m)) {
      try {
        if (listener->call) listener->call();
      } catch (...) {
        QLOG_ERROR(kTarget, "listener panicked");
      }
    } else if (auto* flush = std::get_if<CallbackDispatcher::Flush>(&m)) {
      if (flush->done) flush->done->signal();
    }
  }
  std::lock_guard l(ch->mu);
  ch->receiver_alive = false;
  ch->queue.clear();
}

}  // namespace

// Holding `mu_` throughout makes concurrent callers start one thread between them. `sender_` is
// set only after the thread exists, so a failed start leaves the dispatcher stopped and a later
// call tries again.
std::expected<void, Error> CallbackDispatcher::start() {
  std::lock_guard l(mu_);
  if (sender_) return {};
  auto ch = std::make_shared<Channel>();
  std::thread t;
  try {
    t = platform::thread::start_thread("quarn-watch-callback", [ch] { run_callback_thread(ch); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error(Error::WatchDispatcherStart{IoError::from_errno(e.code().value())}));
  }
  {
    std::lock_guard cl(ch->mu);
    ch->thread_id = t.get_id();
  }
  sender_ = std::move(ch);
  // Assigning over a joinable `std::thread` terminates the process, so an earlier thread is let go
  // first.
  if (thread_ && thread_->joinable()) thread_->detach();
  thread_ = std::move(t);
  return {};
}

void CallbackDispatcher::dispatch(Message message) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard l(mu_);
    ch = sender_;
  }
  if (!ch) {
    QLOG_ERROR(kTarget, "watch callback dispatcher is not running");
    return;
  }
  if (!ch->send(message)) QLOG_ERROR(kTarget, "watch callback dispatcher stopped unexpectedly");
}

void CallbackDispatcher::deliver_listener(std::function<void()> call) {
  if (auto started = start(); !started) {
    QLOG_ERROR(kTarget, "listeners cannot be notified", {{"e", started.error()}});
    return;
  }
  dispatch(Listener{std::move(call)});
}

bool CallbackDispatcher::running() const {
  std::lock_guard l(mu_);
  return sender_ != nullptr;
}

bool CallbackDispatcher::on_callback_thread() const {
  std::lock_guard l(mu_);
  return thread_ && thread_->get_id() == std::this_thread::get_id();
}

// On the callback thread this would wait for a message only that thread can handle, so it returns
// at once.
void CallbackDispatcher::flush() {
  if (!running() || on_callback_thread()) return;
  // Shared with the queued message, since the waiter may return while the callback thread is still
  // inside `signal()`.
  auto signal = std::make_shared<FlushSignal>();
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard l(mu_);
    ch = sender_;
  }
  Message m = Flush{signal};
  if (!ch || !ch->send(m)) return;
  std::unique_lock l(signal->mu);
  signal->cv.wait(l, [&] { return signal->done; });
}

// Takes the members out under the lock but joins without it: callbacks still queued run during the
// join and may call members that need `mu_`.
CallbackDispatcher::~CallbackDispatcher() {
  std::shared_ptr<Channel> ch;
  std::optional<std::thread> t;
  {
    std::lock_guard l(mu_);
    ch = std::move(sender_);
    t = std::move(thread_);
  }
  if (ch) {
    Message stop = Stop{};
    ch->send(stop);
  }
  if (t && t->joinable()) {
    // A thread cannot join itself. The detached thread finishes the current message, then reaches
    // the stop through its own reference to the channel.
    if (t->get_id() == std::this_thread::get_id()) t->detach();
    else t->join();
  }
}

// ---- registry ----

std::expected<std::uint64_t, Error> WatchRegistry::subscribe_within(const std::filesystem::path& base,
                                                                    const std::string& dir,
                                                                    std::string_view pattern_text,
                                                                    const std::vector<std::string>& ignore_patterns,
                                                                    watch::WatchCallback callback) {
  // Parsing, glob compilation and the directory check all happen before the registry lock is
  // taken, so slow file access does not hold up event matching.
  const std::filesystem::path watched = dir.empty() ? base : base / dir;
  auto sub = std::make_shared<WatchSub>();
  const std::string_view pattern = trim(pattern_text);
  if (pattern.empty()) {
    sub->pattern = WatchSub::Prefix{""};
  } else {
    auto rel = resolve_subscription_dir(std::string(pattern), watched);
    if (!rel)
      return std::unexpected(Error(Error::InvalidGlobPattern{std::string(pattern),
                                                             "watch patterns must be inside the indexed base path"}));
    const std::string rel_text = rel->native();
    if (quarn_query_parser::has_wildcards(pattern)) {
      auto compiled = glob::compile_glob(rel_text);
      if (!compiled)
        return std::unexpected(Error(Error::InvalidGlobPattern{std::string(pattern), "failed to compile glob"}));
      sub->pattern = WatchSub::Glob{std::make_shared<const GlobPattern>(std::move(*compiled))};
    } else if (pattern.find('\0') == std::string_view::npos && is_existing_dir(files_, watched / rel_text)) {
      sub->pattern = WatchSub::Prefix{rel_text};
    } else {
      // The choice is made once: a directory created at this path later is still matched exactly,
      // without its contents.
      sub->pattern = WatchSub::Exact{rel_text};
    }
  }
  for (const auto& raw : ignore_patterns) {
    const std::string_view ig = trim(raw);
    // Blank entries must not be stored: an empty ignore path has no components and would silence
    // the whole subscription.
    if (ig.empty()) continue;
    auto rel = resolve_subscription_dir(std::string(ig), watched);
    if (!rel)
      return std::unexpected(
          Error(Error::InvalidGlobPattern{std::string(ig), "ignore patterns must be inside the indexed base path"}));
    if (quarn_query_parser::has_wildcards(ig)) {
      auto compiled = glob::compile_glob(rel->native());
      if (!compiled)
        return std::unexpected(Error(Error::InvalidGlobPattern{std::string(ig), "failed to compile ignore glob"}));
      sub->ignore_globs.push_back(std::make_shared<const GlobPattern>(std::move(*compiled)));
    } else {
      sub->ignore_paths.push_back(rel->native());
    }
  }
  sub->dir = common::path::clean(dir);
  sub->callback = std::make_shared<watch::WatchCallback>(std::move(callback));

  std::lock_guard l(mu_);
  // Checked under the lock because the base may have changed during parsing, and before the start
  // so that a refused subscription starts no thread.
  if (!base_ || !common::path::equal(base_->native(), base.native()))
    return std::unexpected(Error(Error::WatchBaseChanged{}));
  if (auto started = dispatcher_.start(); !started) return std::unexpected(started.error());
  sub->id = next_watch_id.fetch_add(1, std::memory_order_relaxed);
  // Stamped under the same lock as the insertion; a rebase in between would otherwise miss this
  // subscription and leave it with an outdated generation.
  sub->generation.store(generation_, std::memory_order_release);
  const std::uint64_t id = sub->id;
  insert(std::move(sub));
  return id;
}

void WatchRegistry::insert(std::shared_ptr<WatchSub> sub) { subs_.push_back(std::move(sub)); }

void WatchRegistry::queue_events(const std::filesystem::path& base, std::vector<watch::RawWatchEvent> events) {
  if (events.empty()) return;
  // Held until the last chunk is dispatched, so chunks from concurrent callers do not interleave
  // and the generation cannot change midway.
  std::lock_guard l(mu_);
  if (subs_.empty() || !base_ || !common::path::equal(base_->native(), base.native())) return;
  const std::string base_text = base.native();
  std::vector<std::string> firsts, seconds;
  std::vector<std::string_view> views_a, views_b;
  std::vector<std::size_t> index_a, index_b;
  std::vector<std::uint32_t> scratch;
  for (std::size_t start = 0; start < events.size(); start += kChunk) {
    const std::size_t n = std::min(kChunk, events.size() - start);
    firsts.assign(n, {});
    seconds.assign(n, {});
    unsigned __int128 rescans = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& e = events[start + i];
      firsts[i] = common::path::relative_to(e.path, base_text).value_or(std::string());
      std::optional<std::string> from_rel;
      if (e.from) from_rel = common::path::relative_to(*e.from, base_text);
      // With no old path, or one outside the base, the second list repeats the first, and the
      // second matching pass adds nothing.
      seconds[i] = from_rel ? std::move(*from_rel) : firsts[i];
      if (e.kind == watch::WatchEventKind::Rescan) rescans |= static_cast<unsigned __int128>(1) << i;
    }
    std::vector<CallbackDelivery> deliveries;
    for (const auto& sub : subs_) {
      // Only paths at or below the subscription's directory can match; they are matched relative to it.
      auto collect = [&](const std::vector<std::string>& rel, std::vector<std::string_view>& views,
                         std::vector<std::size_t>& index) {
        views.clear();
        index.clear();
        for (std::size_t i = 0; i < n; ++i) {
          if (auto r = under_dir(rel[i], sub->dir)) {
            // The view points into `firsts` or `seconds`, which stay untouched until the next
            // chunk reassigns them.
            views.push_back(*r);
            index.push_back(i);
          }
        }
      };
      collect(firsts, views_a, index_a);
      collect(seconds, views_b, index_b);
      // Starting from the rescan bits gives those events to every subscription whatever its
      // directory, pattern or ignore rules.
      unsigned __int128 delivered = rescans;
      // Translates match bits from view positions back to event positions. With directory "src"
      // and paths "a", "src/b", "src/c", `index` is {1, 2}, so a match on view 0 sets event bit 1.
      // Both passes add into one mask, so a rename matching by both paths is delivered once.
      const auto spread = [&](unsigned __int128 m, const std::vector<std::size_t>& index) {
        for (std::size_t j = 0; j < index.size(); ++j)
          if (m & (static_cast<unsigned __int128>(1) << j)) delivered |= static_cast<unsigned __int128>(1) << index[j];
      };
      if (!views_a.empty()) spread(sub->match_paths(views_a, scratch), index_a);
      if (!views_b.empty()) spread(sub->match_paths(views_b, scratch), index_b);
      if (delivered == 0) continue;
      CallbackDelivery d;
      d.sub = sub;
      d.generation = generation_;
      for (std::size_t i = 0; i < n; ++i)
        if (delivered & (static_cast<unsigned __int128>(1) << i)) d.events.push_back(events[start + i]);
      QLOG_DEBUG(kTarget, "queueing watch events", {{"sub", sub->id}, {"count", d.events.size()}});
      deliveries.push_back(std::move(d));
    }
    if (!deliveries.empty()) dispatcher_.dispatch(CallbackDispatcher::Batch{std::move(deliveries)});
  }
}

// For an unchanged base it returns early, and queued deliveries stay valid.
bool WatchRegistry::rebase(const std::filesystem::path& base) {
  {
    std::lock_guard l(mu_);
    if (base_ && common::path::equal(base_->native(), base.native())) return false;
    base_ = base;
    ++generation_;
    for (auto& s : subs_) s->generation.store(generation_, std::memory_order_release);
  }
  // Called after the lock is released, since a callback that is running may need the registry lock
  // to finish.
  dispatcher_.flush();
  return true;
}

bool WatchRegistry::remove(std::uint64_t id) {
  // Declared outside the locked block, so if this is the last reference the callback's captures
  // are destroyed after the lock is released. A callback already running is not waited for.
  std::shared_ptr<WatchSub> removed;
  {
    std::lock_guard l(mu_);
    for (std::size_t i = 0; i < subs_.size(); ++i) {
      if (subs_[i]->id != id) continue;
      removed = std::move(subs_[i]);
      // Fills the gap with the last entry instead of shifting, so the order of subscriptions can
      // change.
      subs_[i] = std::move(subs_.back());
      subs_.pop_back();
      removed->active.store(false, std::memory_order_release);
      break;
    }
  }
  return removed != nullptr;
}

// The id is the caller's and not drawn from `next_watch_id`. No base is required and no thread is
// started.
std::shared_ptr<WatchSub> WatchRegistry::add(std::uint64_t id) {
  auto sub = std::make_shared<WatchSub>();
  sub->id = id;
  std::lock_guard l(mu_);
  sub->generation.store(generation_, std::memory_order_relaxed);
  insert(sub);
  return sub;
}

bool WatchRegistry::empty() const {
  std::lock_guard l(mu_);
  return subs_.empty();
}

std::optional<std::filesystem::path> WatchRegistry::base_path() const {
  std::lock_guard l(mu_);
  return base_;
}

std::uint64_t WatchRegistry::generation() const {
  std::lock_guard l(mu_);
  return generation_;
}

// A copy of the list with shared entries: later additions do not appear in it, but a removal shows
// in an entry's `active` flag.
std::vector<std::shared_ptr<WatchSub>> WatchRegistry::subscriptions() const {
  std::lock_guard l(mu_);
  return subs_;
}

// ---- publishing ----

namespace reconcile {

void publish_watch_events(const std::filesystem::path& base, WatchRegistry& registry,
                          const watch::AppliedChanges& changes,
                          const std::unordered_map<std::string, std::string>& renames) {
  if (registry.empty()) return;
  // Holds views into the strings of `renames`, which must stay unchanged during the call.
  std::unordered_set<std::string_view> old_paths;
  for (const auto& [to, from] : renames) old_paths.insert(from);
  std::vector<watch::WatchEvent> events;
  using K = watch::WatchEventKind;
  for (const auto& [path, identity] : changes.removed)
    if (!old_paths.contains(path)) events.push_back({path, std::nullopt, K::Removed});
  // Looks the path up as the new name of a rename; a hit replaces the given kind and adds the old
  // path.
  auto renamed_or = [&](const std::string& path, K otherwise) {
    if (auto it = renames.find(path); it != renames.end()) events.push_back({path, it->second, K::Renamed});
    else events.push_back({path, std::nullopt, otherwise});
  };
  for (const auto& [path, identity] : changes.added) renamed_or(path, K::Created);
  for (const auto& path : changes.modified) renamed_or(path, K::Modified);
  if (!events.empty()) registry.queue_events(base, std::move(events));
}

}  // namespace reconcile

}  // namespace quarn_search
