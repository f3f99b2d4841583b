/*
 * Turns raw inotify results into debouncer events and passes the debounced batches on to the index
 * writer. Events that ask for a rescan are also kept in a RescanLog before the debouncer sees
 * them; when a batch comes out with such an event, the logged ones take the place of the flagged
 * ones. The log reaches the watcher through a thread-local slot, so it must be set, and the
 * watcher made, on the same thread. The submit callback made from a picker holds it only weakly.
 */
#include "quarn/core/live/rescan_tap.h"

#include <fmt/format.h>

#include "quarn/core/log/logger.h"
#include "quarn/core/picker/shared_picker.h"

namespace quarn_search::live {
namespace {

namespace fsw = platform::fswatch;
using quarn_debouncer::CreateKind;
using quarn_debouncer::DataChange;
using quarn_debouncer::EventKind;
using quarn_debouncer::MetadataKind;
using quarn_debouncer::RemoveKind;
using quarn_debouncer::RenameMode;

// One slot per thread, so debouncers created at the same time on different threads cannot take
// each other's log.
thread_local std::shared_ptr<RescanLog> next_log;

Event make(EventKind kind, std::vector<std::string> paths, std::optional<std::uint64_t> tracker = {}) {
  Event e{kind, std::move(paths), {}};
  e.attrs.tracker = tracker;
  return e;
}

const char* kind_name(fsw::ErrorKind k) {
  switch (k) {
    case fsw::ErrorKind::generic:
      return "Generic";
    case fsw::ErrorKind::io:
      return "Io";
    case fsw::ErrorKind::path_not_found:
      return "PathNotFound";
    case fsw::ErrorKind::watch_not_found:
      return "WatchNotFound";
    case fsw::ErrorKind::invalid_config:
      return "InvalidConfig";
    case fsw::ErrorKind::limit_reached:
      return "MaxFilesWatch";
  }
  return "Generic";
}

}  // namespace

void RescanLog::record(const Event& event) {
  std::lock_guard lock(mu_);
  // An entry without paths stands for everything and is only stored after the list was cleared, so
  // looking at the front is enough. Nothing more specific needs recording after it.
  if (!entries_.empty() && entries_.front().paths.empty()) return;
  // A full log collapses into one event without paths: precision is lost, but no rescan request
  // is.
  if (event.paths.empty() || entries_.size() >= kCapacity) {
    Event all = event;
    all.paths.clear();
    entries_.clear();
    entries_.push_back(std::move(all));
    return;
  }
  // Two events count as equal when they list the same paths in the same order; the first one is
  // kept.
  for (const auto& e : entries_)
    if (e.paths == event.paths) return;
  entries_.push_back(event);
}

std::vector<Event> RescanLog::take() {
  std::lock_guard lock(mu_);
  // Emptying the log in the same locked step as reading it means an event recorded meanwhile is
  // left for the next take.
  return std::exchange(entries_, {});
}

namespace rescan_tap {
void set_next_log(std::shared_ptr<RescanLog> log) { next_log = std::move(log); }
void clear_next_log() { next_log.reset(); }
}  // namespace rescan_tap

std::string debug_text(const fsw::Error& error) {
  std::string paths;
  // The first path opens with a quote and later ones with a comma as well, so a and b become "a",
  // "b".
  for (const auto& p : error.paths) paths += (paths.empty() ? "\"" : ", \"") + p + "\"";
  std::string kind = kind_name(error.kind);
  // Io errors show the error number in place of a message; the two kinds below show the message in
  // quotes.
  if (error.kind == fsw::ErrorKind::io) kind = fmt::format("Io(os error {})", error.errnum);
  if (error.kind == fsw::ErrorKind::generic || error.kind == fsw::ErrorKind::invalid_config)
    kind = fmt::format("{}(\"{}\")", kind, error.message);
  return fmt::format("Error {{ kind: {}, paths: [{}] }}", kind, paths);
}

std::vector<std::variant<Event, fsw::Error>> map_results(std::vector<fsw::Result> results,
                                                         std::atomic<std::uint64_t>& next_tracker) {
  std::vector<std::variant<Event, fsw::Error>> out;
  out.reserve(results.size());
  for (auto& r : results) {
    if (auto* err = std::get_if<fsw::Error>(&r)) {
      std::vector<std::string> unwatched;
      // The paths must be copied before the error is moved into the output on the next line.
      if (err->kind == fsw::ErrorKind::limit_reached) unwatched = err->paths;
      out.emplace_back(std::move(*err));
      // Folders that got no watch would miss their changes, so the error is followed by a rescan
      // request for exactly those paths.
      if (!unwatched.empty()) {
        Event e = make(EventKind::other(), std::move(unwatched));
        e.attrs.need_rescan = true;
        e.attrs.info = "watch limit reached";
        out.emplace_back(std::move(e));
      }
      continue;
    }
    auto& ev = std::get<fsw::Event>(r);
    // Tested ahead of the kind, so a result flagged for rescan becomes a rescan request whatever
    // its kind.
    if (ev.rescan) {
      Event e = make(EventKind::other(), std::move(ev.paths));
      e.attrs.need_rescan = true;
      if (e.paths.empty()) e.attrs.info = "queue overflow";
      out.emplace_back(std::move(e));
      continue;
    }
    switch (ev.kind) {
      case fsw::EventKind::created:
        out.emplace_back(make(EventKind::create_of(ev.is_dir ? CreateKind::Folder : CreateKind::File), std::move(ev.paths)));
        break;
      case fsw::EventKind::removed:
        out.emplace_back(make(EventKind::remove_of(ev.is_dir ? RemoveKind::Folder : RemoveKind::File), std::move(ev.paths)));
        break;
      case fsw::EventKind::modified:
        out.emplace_back(make(EventKind::modify_data(DataChange::Any), std::move(ev.paths)));
        break;
      case fsw::EventKind::attributes:
        out.emplace_back(make(EventKind::modify_metadata(MetadataKind::Any), std::move(ev.paths)));
        break;
      case fsw::EventKind::renamed: {
        // A rename needs its old and new path; with any other count it produces no event.
        if (ev.paths.size() != 2) break;
        // Both halves carry the same number, so they can be paired again: with a counter at 1, the
        // first rename gets 1 twice and the next gets 2. Relaxed order is enough because only
        // uniqueness matters.
        const std::uint64_t tracker = next_tracker.fetch_add(1, std::memory_order_relaxed);
        out.emplace_back(make(EventKind::modify_name(RenameMode::From), {std::move(ev.paths[0])}, tracker));
        out.emplace_back(make(EventKind::modify_name(RenameMode::To), {std::move(ev.paths[1])}, tracker));
        break;
      }
      case fsw::EventKind::moved_out:
        // Only one side of the move is known here and in the next case, so no tracker is set.
        out.emplace_back(make(EventKind::modify_name(RenameMode::From), std::move(ev.paths)));
        break;
      case fsw::EventKind::moved_in:
        out.emplace_back(make(EventKind::modify_name(RenameMode::To), std::move(ev.paths)));
        break;
      case fsw::EventKind::folder_gone:
        out.emplace_back(make(EventKind::remove_of(RemoveKind::Folder), std::move(ev.paths)));
        break;
      case fsw::EventKind::other:
        out.emplace_back(make(EventKind::other(), std::move(ev.paths)));
        break;
    }
  }
  return out;
}

std::expected<std::unique_ptr<Tapped>, quarn_search::Error> Tapped::make(RawHandler handler, Config) {
  // Taking the log empties the slot, so a later make on this thread without a new set_next_log
  // records nothing.
  std::shared_ptr<RescanLog> log = std::move(next_log);
  next_log.reset();
  auto trackers = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto inner = fsw::make_inotify_watcher([log, trackers, handler = std::move(handler)](std::vector<fsw::Result> results) {
    auto mapped = map_results(std::move(results), *trackers);
    // Recording comes before the handler call, so the log already holds a rescan event by the time
    // the debouncer can release it.
    if (log) {
      for (const auto& r : mapped)
        if (const auto* e = std::get_if<Event>(&r); e != nullptr && e->attrs.need_rescan) log->record(*e);
    }
    // Results may map to nothing, as a rename without two paths does, and an empty batch is not
    // passed on.
    if (!mapped.empty()) handler(std::move(mapped));
  });
  if (!inner)
    return std::unexpected(quarn_search::Error::FileSystemWatch{{"Generic", debug_text(inner.error()), {}}});
  return std::unique_ptr<Tapped>(new Tapped(std::move(*inner)));
}

void forward_debounced(RescanLog& log, const std::atomic<bool>& retired, const SubmitChanges& submit,
                       WatchDebouncer::Batch batch) {
  // The second alternative holds errors, which are logged as one line; nothing is submitted for
  // them.
  if (batch.index() == 1) {
    const auto& errors = std::get<1>(batch);
    std::string text = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) text += (i ? ", " : "") + debug_text(errors[i]);
    text += "]";
    QLOG_ERROR("quarn_search::watch::background_watcher", "File watcher errors: " + text);
    return;
  }
  auto& events = std::get<0>(batch);
  auto flagged = [](const StampedEvent& e) { return e.event.attrs.need_rescan; };
  // The log is drained only when the batch holds a flagged event, so requests still inside the
  // debouncer wait for their own batch. If the log is empty, the flagged events stay as they came.
  if (auto first = std::find_if(events.begin(), events.end(), flagged); first != events.end()) {
    std::vector<Event> logged = log.take();
    if (!logged.empty()) {
      // The time must be copied before erase_if, which invalidates the iterator. All logged events
      // get this one stamp.
      const quarn_debouncer::Instant stamp = first->time;
      std::erase_if(events, flagged);
      for (auto& e : logged) events.push_back(StampedEvent{std::move(e), stamp});
    }
  }
  // Tested right before the hand-over, so a batch that finds the watcher retired is dropped.
  if (retired.load(std::memory_order_acquire)) return;
  auto reply = submit(std::move(events));
  // Blocks the delivering thread until the reply settles and ignores its value. Without a reply,
  // as when the picker is gone, it returns at once.
  if (reply) (void)reply->wait();
}

std::expected<std::unique_ptr<WatchDebouncer>, quarn_search::Error> create_debouncer_with(
    SubmitChanges submit, std::shared_ptr<std::atomic<bool>> retired) {
  auto log = std::make_shared<RescanLog>();
  // Must come before create, during which Tapped::make takes the log from the slot.
  rescan_tap::set_next_log(log);
  auto made = WatchDebouncer::create(
      kDebounceTimeout, kDebounceTick,
      [log, retired = std::move(retired), submit = std::move(submit)](WatchDebouncer::Batch batch) {
        forward_debounced(*log, *retired, submit, std::move(batch));
      },
      quarn_debouncer::SteadyClock{}, Tapped::Config{});
  // If create fails before the watcher is made, the log would stay in the slot and go to the next
  // watcher made on this thread.
  rescan_tap::clear_next_log();
  return made;
}

std::expected<std::unique_ptr<WatchDebouncer>, quarn_search::Error> create_debouncer(
    const std::shared_ptr<SharedPickerInner>& shared, std::shared_ptr<std::atomic<bool>> retired) {
  // A strong pointer in the callback would keep the picker alive as long as the debouncer. Once
  // the last owner is gone, lock gives null and the batch is dropped.
  std::weak_ptr<SharedPickerInner> weak = shared;
  SubmitChanges submit = [weak](std::vector<StampedEvent> events) -> std::optional<picker::writer::ReplyReceiver<bool>> {
    auto strong = weak.lock();
    if (!strong) return std::nullopt;
    return SharedFilePicker(std::move(strong)).submit_changes(std::move(events));
  };
  return create_debouncer_with(std::move(submit), std::move(retired));
}

}  // namespace quarn_search::live
