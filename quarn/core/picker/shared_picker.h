// SharedFilePicker: the reference-counted handle of one indexed base directory, shared by the service's
// request handlers, the index writer and the background jobs.
//
// `SharedPickerInner` holds the slot with the installed `FilePicker` behind a reader-writer lock, the watch
// registry, three listener sets, the index writer's command sender and the git workers' stop flag.
//
// Contract
// - `read()` takes the slot's read lock and returns a guard over the optional picker; it always succeeds,
//   waiting while the writer holds the lock or is waiting for it (the lock prefers writers, so a stream of
//   searches cannot starve the writer). Never take a second read guard on a thread that holds one: with a
//   writer waiting in between, that deadlocks. Search results borrow the picker and are valid while the
//   guard lives.
// - Only the index writer thread changes the slot and the installed picker (`PickerSlot::write`), except
//   for the service raising the cancel flag when it releases an index.
// - The writer thread holds only a weak reference (`weaken`); the state ends with the last strong handle,
//   and its release order is: the picker (cancel flag raised, git worker told to stop), the registry, the
//   listener sets, the writer's sender, the stop flag.
// Thread-safety: every member may be called from any thread, except that `trigger_full_rescan_async` and
// the read guards must not be used by the writer thread while it holds the write lock, and the waiting
// calls (`sync_ref_watches`, `apply_reported_changes`) not from the writer or watcher thread at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/thread/shared_lock.h"
#include "quarn/core/error/error.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/listeners.h"
#include "quarn/core/picker/watch_registry.h"
#include "quarn/core/picker/writer/channel.h"
#include "quarn/core/picker/writer/index_command.h"
#include "quarn/core/picker/writer/writer_env.h"

namespace quarn_search {

class SharedPickerInner;

// The slot of the installed picker, behind a writer-preferring reader-writer lock.
class PickerSlot {
 public:
  PickerSlot();
  ~PickerSlot();
  PickerSlot(const PickerSlot&) = delete;
  PickerSlot& operator=(const PickerSlot&) = delete;

  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() { unlock(); }
    const FilePicker* get() const { return slot_ ? slot_->picker_.get() : nullptr; }
    const FilePicker* operator->() const { return get(); }
    const FilePicker& operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }
    void unlock();

   private:
    friend class PickerSlot;
    explicit ReadGuard(const PickerSlot* s) : slot_(s) {}
    const PickerSlot* slot_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() { unlock(); }
    FilePicker* get() const { return slot_ ? slot_->picker_.get() : nullptr; }
    FilePicker* operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }
    // Puts `next` into the slot; returns the previous picker (release it after unlocking).
    std::unique_ptr<FilePicker> replace(std::unique_ptr<FilePicker> next);
    void unlock();

   private:
    friend class PickerSlot;
    explicit WriteGuard(PickerSlot* s) : slot_(s) {}
    PickerSlot* slot_;
  };

  ReadGuard read() const;
  // The read guard when readers may enter now; none while a writer holds the lock or waits for it.
  std::optional<ReadGuard> try_read() const;
  WriteGuard write();

 private:
  mutable platform::thread::WriterPreferringSharedMutex lock_;
  std::unique_ptr<FilePicker> picker_;
};

// The handle of the writer thread: the sender of its command channel, created by the first send.
class IndexWriter {
 public:
  // Queues `command`, starting the writer thread on first use. False when the thread cannot be started
  // (logged: "Failed to start the index writer") or its receiving end is gone; the command is dropped.
  static bool send(const std::shared_ptr<SharedPickerInner>& shared, IndexCommand command);

 private:
  friend class SharedPickerInner;
  std::mutex mu_;
  std::optional<picker::writer::Sender<IndexCommand>> sender_;
};

class SharedPickerInner {
 public:
  explicit SharedPickerInner(WriterEnv env = default_writer_env());
  ~SharedPickerInner();

  PickerSlot picker;
  std::shared_ptr<WatchRegistry> watch_registry = std::make_shared<WatchRegistry>();
  std::shared_ptr<IndexListeners> index_listeners = IndexListeners::make();
  std::shared_ptr<PathListeners> path_listeners = PathListeners::make();
  std::shared_ptr<KeyedListeners> scoped_listeners = KeyedListeners::make();
  IndexWriter writer;
  std::shared_ptr<std::atomic<bool>> git_stop = std::make_shared<std::atomic<bool>>(false);
  const WriterEnv env;
};

class SharedFilePicker {
 public:
  // A new, empty shared state (no picker installed) with the given writer environment.
  static SharedFilePicker make(WriterEnv env = default_writer_env());
  explicit SharedFilePicker(std::shared_ptr<SharedPickerInner> inner) : inner_(std::move(inner)) {}

  // A read guard over the optional picker; always succeeds.
  std::expected<PickerSlot::ReadGuard, Error> read() const { return inner_->picker.read(); }
  std::weak_ptr<SharedPickerInner> weaken() const { return inner_; }
  const std::shared_ptr<SharedPickerInner>& inner() const { return inner_; }

  // Removes a watch subscription; true when one with that id existed.
  bool unwatch(std::uint64_t id) const { return inner_->watch_registry->remove(id); }
  // Asks the writer for a full rescan. `FilePickerMissing` without a picker; nothing is sent (and success
  // is returned) when the picker is being released.
  std::expected<void, Error> trigger_full_rescan_async() const;
  // Sends the writer one debounced batch for the installed picker and returns the receiving end of its
  // reply; without a picker the batch is dropped and nothing is returned.
  std::optional<picker::writer::ReplyReceiver<bool>> submit_changes(
      std::vector<quarn_debouncer::StampedEvent> events,
      std::optional<picker::writer::ChangeBatch::FrecencyOverride> frecency_override = std::nullopt) const;
  // Hands the writer the absolute `paths` as changed (one modification each, stamped with the current time)
  // and waits, without the slot's lock, until it has taken them in: true once it acknowledged the batch, so
  // a search that starts afterwards sees the changes. False without a picker (the writer is not asked) and
  // when the writer refuses the batch or is gone (its reply channel closes unanswered). Not from the writer
  // or watcher thread, which would wait for themselves.
  bool apply_reported_changes(
      const std::vector<std::string>& paths,
      std::optional<picker::writer::ChangeBatch::FrecencyOverride> frecency_override = std::nullopt) const;
  // A copy of the installed snapshot's repository record.
  std::optional<RepositoryRecord> repository_record() const;
  // Asks the picker's watcher to update its watches of git reference files and waits (without the slot's
  // lock) until it has; returns at once without a watcher. Not from the writer or watcher thread.
  void sync_ref_watches() const;
  // The git directories the picker's watcher follows; none without a picker or watcher.
  std::shared_ptr<GitDirs> git_dirs() const;
  // Forgets every followed git directory whose key or work tree lies under `path` (component-wise).
  void forget_git_dirs_under(const std::filesystem::path& path) const;

  // --- git refreshes (run by the git status worker's thread; git_refresh.cpp) ---
  // Reads the whole work tree's status and the commit recency without the slot's lock and applies both
  // under the write lock, unless the picker was replaced meanwhile. An unreadable repository is logged and
  // skipped. `FilePickerMissing` without a picker.
  std::expected<void, Error> refresh_git_status(FrecencySlot* frecency) const;
  // The same for the statuses of some absolute paths; a libgit2 failure or a path outside the work tree
  // is returned.
  std::expected<void, Error> update_git_status_for_paths(std::vector<std::filesystem::path> paths,
                                                         FrecencySlot* frecency) const;
  // Tests: `pause` runs in every git refresh after the repository was read and before the result is
  // applied (an empty function removes it).
  static void set_git_refresh_pause_for_test(std::function<void()> pause);
  // The weak handle through which the git status worker reaches this picker.
  std::shared_ptr<StatusTarget> status_target(std::shared_ptr<FrecencySlot> frecency) const;

 private:
  std::shared_ptr<SharedPickerInner> inner_;
};

}  // namespace quarn_search
