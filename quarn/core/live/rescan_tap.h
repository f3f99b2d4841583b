// The link between the OS watcher, a debouncer and the index writer.
//
// - `Tapped` is the OS watcher the background watcher's debouncers run over: one inotify watcher whose
//   results it maps onto the debouncer's event record (table below), recording every need-rescan event in
//   a `RescanLog` before the debouncer sees it. The debouncer keeps only the latest rescan event; the log
//   keeps them all, so no subtree the system gave up on is forgotten.
// - `forward_debounced` is the debouncer's handler: it puts the logged rescan events in place of the
//   batch's, and submits the batch to the index writer, waiting for the reply (back-pressure).
// - `create_debouncer` builds one debouncer (50 ms hold, 25 ms tick) with a fresh log, handed to `Tapped`
//   through a thread-local slot (`rescan_tap::set_next_log`) that is emptied again whatever happens.
//
// Mapping of inotify results: created/removed -> Create/Remove(File|Folder); modified -> Modify(Data);
// attributes -> Modify(Metadata(Any)); renamed [old, new] -> Name(From) old + Name(To) new sharing one
// fresh tracker; moved_out/moved_in -> Name(From)/Name(To) without tracker; folder_gone -> Remove(Folder);
// a rescan -> a need-rescan event over the same paths ("queue overflow" when it has none); an error that
// left folders unwatched (limit reached) -> the error and a need-rescan event for them ("watch limit
// reached").
//
// Contract of `RescanLog`: at most 1,024 entries, no two with the same path list; a path-less entry stands
// for everything and is then the only one. `take` empties it.
// Thread-safety: `RescanLog` has its own lock, never held with a debouncer's data lock; `Tapped` as
// platform::fswatch::Watcher; `forward_debounced` runs on a debouncer thread and holds no lock while it
// waits for the writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/fswatch/fswatch.h"
#include "quarn/core/error/error.h"
#include "quarn/core/picker/writer/channel.h"
#include "quarn/debouncer/debouncer.h"

namespace quarn_search {
class SharedPickerInner;
}

namespace quarn_search::live {

using quarn_debouncer::Event;
using quarn_debouncer::StampedEvent;

class RescanLog {
 public:
  static constexpr std::size_t kCapacity = 1024;
  void record(const Event& event);
  std::vector<Event> take();

 private:
  std::mutex mu_;
  std::vector<Event> entries_;
};

namespace rescan_tap {
void set_next_log(std::shared_ptr<RescanLog> log);
void clear_next_log();
}  // namespace rescan_tap

// The mapping above for one read of the OS watcher; `next_tracker` numbers the renames.
std::vector<std::variant<Event, platform::fswatch::Error>> map_results(std::vector<platform::fswatch::Result> results,
                                                                       std::atomic<std::uint64_t>& next_tracker);

std::string debug_text(const platform::fswatch::Error& error);

class Tapped {
 public:
  using Error = platform::fswatch::Error;
  using RawHandler = std::function<void(std::vector<std::variant<Event, Error>>)>;
  struct Config {};

  // Takes the log out of the thread-local slot (none: nothing is recorded) and starts an inotify watcher;
  // when it cannot, `FileSystemWatch` of kind "Generic" whose message is the OS watcher's error in debug form.
  static std::expected<std::unique_ptr<Tapped>, quarn_search::Error> make(RawHandler handler, Config config);

  std::expected<void, platform::fswatch::UpdateError> update(std::span<const platform::fswatch::WatchOp> ops) {
    return inner_->update(ops);
  }
  std::vector<platform::fswatch::WatchedRoot> roots() const { return inner_->roots(); }

 private:
  explicit Tapped(std::unique_ptr<platform::fswatch::Watcher> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<platform::fswatch::Watcher> inner_;
};

using WatchDebouncer = quarn_debouncer::Debouncer<Tapped>;

inline constexpr std::chrono::milliseconds kDebounceTimeout{50};
inline constexpr std::chrono::milliseconds kDebounceTick{25};

// Hands a batch to the index writer: the reply to wait on, or nothing when the batch was dropped.
using SubmitChanges =
    std::function<std::optional<picker::writer::ReplyReceiver<bool>>(std::vector<StampedEvent> events)>;

void forward_debounced(RescanLog& log, const std::atomic<bool>& retired, const SubmitChanges& submit,
                       WatchDebouncer::Batch batch);

// A running debouncer over a fresh log whose batches go to `shared`'s writer (held weakly).
std::expected<std::unique_ptr<WatchDebouncer>, quarn_search::Error> create_debouncer(
    const std::shared_ptr<SharedPickerInner>& shared, std::shared_ptr<std::atomic<bool>> retired);

// The same over any submission (tests record the batches).
std::expected<std::unique_ptr<WatchDebouncer>, quarn_search::Error> create_debouncer_with(
    SubmitChanges submit, std::shared_ptr<std::atomic<bool>> retired);

}  // namespace quarn_search::live
