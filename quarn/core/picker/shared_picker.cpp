/*
 * Guards one installed picker with a reader-writer lock and passes work on it to a single writer
 * thread as commands. A request reads the picker's generation under a read guard, lets the guard
 * go, then queues a command stamped with that generation. The writer thread starts with the first
 * command. Callers that need an outcome wait on a one-shot reply with no slot lock held.
 */
#include "quarn/core/picker/shared_picker.h"

#include <chrono>

#include "quarn/core/log/logger.h"
#include "quarn/core/picker/writer/index_loop.h"

namespace quarn_search {

PickerSlot::PickerSlot() = default;

PickerSlot::~PickerSlot() { picker_.reset(); }

PickerSlot::ReadGuard PickerSlot::read() const {
  lock_.lock_shared();
  return ReadGuard(this);
}

std::optional<PickerSlot::ReadGuard> PickerSlot::try_read() const {
  if (!lock_.try_lock_shared()) return std::nullopt;
  return ReadGuard(this);
}

PickerSlot::WriteGuard PickerSlot::write() {
  lock_.lock();
  return WriteGuard(this);
}

// Clearing `slot_` turns a second call, or the destructor after an early unlock, into a no-op.
void PickerSlot::ReadGuard::unlock() {
  if (slot_) slot_->lock_.unlock_shared();
  slot_ = nullptr;
}

void PickerSlot::WriteGuard::unlock() {
  if (slot_) slot_->lock_.unlock();
  slot_ = nullptr;
}

// Call it before `unlock()`, since `slot_` is dereferenced unchecked. The old picker leaves
// through the return value, so its destructor need not run under the write lock.
std::unique_ptr<FilePicker> PickerSlot::WriteGuard::replace(std::unique_ptr<FilePicker> next) {
  std::swap(slot_->picker_, next);
  return next;
}

bool IndexWriter::send(const std::shared_ptr<SharedPickerInner>& shared, IndexCommand command) {
  IndexWriter& w = shared->writer;
  // Held to the end, so two first sends at once cannot start two threads.
  std::lock_guard l(w.mu_);
  if (w.sender_) return !w.sender_->send(std::move(command)).has_value();
  auto [tx, rx] = picker::writer::channel<IndexCommand>();
  // A strong pointer would let the thread own the state that owns its sender, and the state could
  // not end while the thread runs.
  std::weak_ptr<SharedPickerInner> weak = shared;
  auto receiver = std::make_shared<picker::writer::Receiver<IndexCommand>>(std::move(rx));
  auto started = shared->env.start_thread([weak, receiver, env = shared->env]() mutable {
    IndexLoop::run(std::move(weak), std::move(*receiver), std::move(env));
  });
  // `sender_` is still empty here, so the next send tries to start the thread again.
  if (!started) {
    QLOG_ERROR("quarn_search::watch::writer", "Failed to start the index writer", {{"e", started.error().display()}});
    return false;
  }
  const bool sent = !tx.send(std::move(command)).has_value();
  w.sender_ = std::move(tx);
  return sent;
}

SharedPickerInner::SharedPickerInner(WriterEnv e) : env(std::move(e)) {}

SharedPickerInner::~SharedPickerInner() {
  // The picker goes first: its cancel flag rises and its workers are told to stop before the rest.
  auto guard = picker.write();
  auto old = guard.replace(nullptr);
  guard.unlock();
  old.reset();
}

SharedFilePicker SharedFilePicker::make(WriterEnv env) {
  return SharedFilePicker(std::make_shared<SharedPickerInner>(std::move(env)));
}

std::expected<void, Error> SharedFilePicker::trigger_full_rescan_async() const {
  std::optional<RescanWaiter> waiter;
  std::uint64_t generation = 0;
  {
    auto guard = inner_->picker.read();
    if (!guard) return std::unexpected(Error::FilePickerMissing{});
    if (guard->is_cancelled()) return {};
    // Waiter and generation come from the same guard, so both belong to one picker even if another
    // is installed before the writer takes the request.
    waiter.emplace(guard->signals().pending_rescans);
    generation = guard->generation();
  }
  picker::writer::RescanRequest req;
  req.generation = generation;
  req.waiter = std::move(waiter);
  req.immediate = true;
  req.reason = RescanReason::Explicit;
  IndexWriter::send(inner_, IndexCommand(std::move(req)));
  return {};
}

std::optional<picker::writer::ReplyReceiver<bool>> SharedFilePicker::submit_changes(
    std::vector<quarn_debouncer::StampedEvent> events,
    std::optional<picker::writer::ChangeBatch::FrecencyOverride> frecency_override) const {
  std::uint64_t generation = 0;
  {
    auto guard = inner_->picker.read();
    if (!guard) return std::nullopt;
    generation = guard->generation();
  }
  // One end travels in the batch, so a batch dropped unanswered closes the channel and ends the
  // caller's wait.
  auto [reply, receiver] = picker::writer::oneshot<bool>();
  picker::writer::ChangeBatch batch;
  batch.reply = std::move(reply);
  batch.events = std::move(events);
  batch.frecency_override = std::move(frecency_override);
  batch.generation = generation;
  IndexWriter::send(inner_, IndexCommand(std::move(batch)));
  return std::move(receiver);
}

bool SharedFilePicker::apply_reported_changes(
    const std::vector<std::string>& paths,
    std::optional<picker::writer::ChangeBatch::FrecencyOverride> frecency_override) const {
  const auto now = std::chrono::steady_clock::now();
  std::vector<quarn_debouncer::StampedEvent> events;
  events.reserve(paths.size());
  for (const auto& path : paths) {
    quarn_debouncer::StampedEvent e;
    e.event.kind = quarn_debouncer::EventKind::modify_any();
    e.event.paths = {path};
    e.time = now;
    events.push_back(std::move(e));
  }
  // Only the arrival of a reply counts, not its value: an answered false would also return true.
  auto reply = submit_changes(std::move(events), std::move(frecency_override));
  // The writer drops the batch (closing the channel) when it refuses it, and every queued command with its
  // channel when it ends, so this wait is bounded by the writer's life.
  return reply && reply->wait().has_value();
}

std::optional<RepositoryRecord> SharedFilePicker::repository_record() const {
  auto guard = inner_->picker.read();
  if (!guard) return std::nullopt;
  return guard->sync().repository;
}

void SharedFilePicker::sync_ref_watches() const {
  auto [done, wait] = picker::writer::oneshot<bool>();
  bool sent = false;
  {
    auto guard = inner_->picker.read();
    // Without a watcher `done` stays in this function and nobody answers it, so `sent` decides
    // whether to wait at all.
    if (guard && guard->background_watcher()) sent = guard->background_watcher()->request_ref_watch_sync(std::move(done));
  }
  if (sent) wait.wait();
}

std::shared_ptr<GitDirs> SharedFilePicker::git_dirs() const {
  auto guard = inner_->picker.read();
  if (!guard || !guard->background_watcher()) return nullptr;
  return guard->background_watcher()->git_dirs();
}

// The read guard ended inside `git_dirs()`, so the removal runs without the slot's lock; the
// shared pointer keeps the set alive.
void SharedFilePicker::forget_git_dirs_under(const std::filesystem::path& path) const {
  if (auto dirs = git_dirs()) dirs->remove_under(path);
}

}  // namespace quarn_search
