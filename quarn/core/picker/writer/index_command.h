// The messages of the index writer. Every structural change of an index travels as one `IndexCommand` to
// its writer thread, which handles them one at a time in arrival order.
//
// Every command but `NewPicker` carries the `generation` of the picker it concerns; scan results also carry
// the `scan_id` of the scan that produced them. The writer ignores a command whose generation is not the
// installed picker's, and a scan result whose scan id is not the running scan's (results carrying handles
// or indexes then release them; reply senders close without an answer).
//
// Adding a command: add its record here, add it to the variant, and give `IndexLoop` a handler for it
// (index_loop.cpp dispatches with one overload per record).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "quarn/core/error/error.h"
#include "quarn/core/error/rescan_reason.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/picker_types.h"
#include "quarn/core/picker/writer/channel.h"
#include "quarn/debouncer/event.h"

namespace quarn_search {

// The settings of one scan.
struct ScanConfig {
  IgnoreOptions ignore;
  bool warmup = false;
  bool content_indexing = false;
  bool watch = false;
  bool follow_symlinks = false;
  bool enable_root_scan = false;
  bool enable_home_scan = false;
  bool start_watcher = false;  // start a watcher together with this scan
};

// Counts one outstanding rescan request in the picker's `pending_rescans` from its creation to its release.
class RescanWaiter {
 public:
  explicit RescanWaiter(std::shared_ptr<std::atomic<std::uint64_t>> counter) : counter_(std::move(counter)) {
    counter_->fetch_add(1, std::memory_order_acq_rel);
  }
  RescanWaiter(RescanWaiter&& o) noexcept : counter_(std::move(o.counter_)) {}
  RescanWaiter& operator=(RescanWaiter&& o) noexcept {
    if (this != &o) {
      if (counter_) {
        counter_->fetch_sub(1, std::memory_order_acq_rel);
        counter_->notify_all();
      }
      counter_ = std::move(o.counter_);
    }
    return *this;
  }
  RescanWaiter(const RescanWaiter&) = delete;
  ~RescanWaiter() {
    if (!counter_) return;
    counter_->fetch_sub(1, std::memory_order_acq_rel);
    counter_->notify_all();  // someone may wait for the count to drop
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

namespace picker::writer {

struct NewPicker {
  std::unique_ptr<FilePicker> picker;
  picker::writer::ReplySender<bool> ack;
  FrecencyHandle frecency;
  PickerMode mode = PickerMode::Editor;
  ScanConfig config;
};

// One debounced batch of file-system events. The reply says whether the batch was applied at once (true)
// or held for the commit of a running walk (false); a refused batch closes it without a value.
struct ChangeBatch {
  picker::writer::ReplySender<bool> reply;  // may be empty
  std::vector<quarn_debouncer::StampedEvent> events;
  struct FrecencyOverride {
    FrecencyHandle frecency;
    PickerMode mode = PickerMode::Editor;
  };
  std::optional<FrecencyOverride> frecency_override;
  std::uint64_t generation = 0;
};

struct RescanRequest {
  picker::writer::ReplySender<bool> reply;  // may be empty
  std::uint64_t generation = 0;
  std::optional<RescanWaiter> waiter;
  bool immediate = false;
  RescanReason reason = RescanReason::Explicit;
};

// The watcher asks to be replaced (its command loop failed).
struct ReplacementWatcher {
  std::uint64_t generation = 0;
};

// The start result of a watcher thread: its handle (a released handle stops the watcher) or the error.
struct WatcherStarted {
  std::expected<std::unique_ptr<BackgroundWatcher>, Error> result;
  std::uint64_t generation = 0;
  std::uint64_t scan_id = 0;
};

struct WalkResult {
  std::expected<std::unique_ptr<IndexSnapshot>, Error> outcome;
  std::uint64_t generation = 0;
  std::uint64_t scan_id = 0;
};

struct PostScanResult {
  std::unique_ptr<ContentIndex> index;
  std::uint64_t generation = 0;
  std::uint64_t scan_id = 0;
};

struct ScanEnded {
  std::uint64_t generation = 0;
  std::uint64_t scan_id = 0;
};

}  // namespace picker::writer

using IndexCommand = std::variant<picker::writer::NewPicker, picker::writer::ChangeBatch, picker::writer::RescanRequest,
                                  picker::writer::ReplacementWatcher, picker::writer::WatcherStarted,
                                  picker::writer::WalkResult, picker::writer::PostScanResult,
                                  picker::writer::ScanEnded>;

}  // namespace quarn_search
