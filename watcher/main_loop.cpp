/*
 * Starts the reader thread and the folder watcher, then turns their messages into state changes
 * and output lines on the main thread. Both producers push into one channel; run_batches drains
 * it, the handlers update WatcherState, and finish_batch turns the marks they leave into watch
 * updates and events. A watch request therefore only marks its folder, and several requests in one
 * batch share one update. Setting state.fatal ends the loop once the current batch is done.
 */
#include "watcher/main_loop.h"

#include "platform/fs/fs.h"
#include "platform/io/io.h"
#include "platform/process/this_process.h"
#include "platform/thread/start.h"
#include "watcher/batch_update.h"
#include "watcher/change_events.h"
#include "watcher/open_file_limit.h"
#include "watcher/request_reader.h"
#include "watcher/watch_errors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace tovanik::watcher {

using platform::fswatch::ErrorKind;

namespace {

constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// Canonical absolute path of an existing folder, as realpath(3) gives it.
std::expected<std::string, SystemError> canonicalize(const std::string& directory) {
  if (directory.find('\0') != std::string::npos) {
    // A C call would silently cut the path at the NUL and watch another folder.
    return std::unexpected(SystemError{std::nullopt, "file name contained an unexpected NUL byte", false});
  }
  // An empty name names no file (as realpath(3) and open(2) say).
  if (directory.empty()) return std::unexpected(SystemError{ENOENT, {}, false});
  auto resolved = platform::fs::system().canonical(directory.c_str());
  if (!resolved) return std::unexpected(SystemError{resolved.error(), {}, false});
  return common::path::clean(*resolved);
}

// The message shows the directory as the request spelled it, not its canonical form, so the host
// can recognize it.
void queue_watch_error(WatcherState& state, uint64_t id, const std::string& directory, const SystemError& error) {
  state.events.push_back(error_event(id, errno_code(error), "cannot watch " + directory + ": " + system_error_text(error)));
}

void rescan(WatcherState& state, const platform::fswatch::Event& event) {
  std::vector<uint64_t> affected;
  for (const auto& [id, sub] : state.subscriptions) {
    if (event.paths.empty()) {
      affected.push_back(id);
      continue;
    }
    const std::string p = common::path::clean(event.paths.front());
    // Either direction counts: for a rescan of /a/b, a subscription on /a may have missed
    // something below it, and one on /a/b/c lies inside.
    if (common::path::starts_with(sub.folder, p) || common::path::starts_with(p, sub.folder)) affected.push_back(id);
  }
  // The ids come from an unordered map; sorting gives the events a fixed order.
  std::sort(affected.begin(), affected.end());
  for (uint64_t id : affected) {
    // An id that still waits for its started event gets no lost event, so two rescans in one batch
    // yield one, and a brand-new subscription gets none.
    if (state.ids_awaiting_started.insert(id).second) state.events.emplace_back(std::in_place_type<LostEvent>, id);
    state.folders_to_update.insert(state.subscriptions.at(id).folder);
  }
}

void folder_gone(WatcherState& state, std::string_view path) {
  const std::string p = common::path::clean(path);
  // Every known folder is compared, because the loss of /a takes /a/b with it.
  for (const auto& [folder, fw] : state.folders) {
    if (!common::path::starts_with(folder, p)) continue;
    state.folders_gone.insert(folder);
    state.ids_gone.insert(fw.ids.begin(), fw.ids.end());
  }
}

}  // namespace

void handle_watch(WatcherState& state, const WatchRequest& request) {
  // A repeated id is ignored and keeps its first folder, even when the new request names another.
  if (state.subscriptions.contains(request.id)) return;
  auto folder = canonicalize(request.directory);
  if (!folder) return queue_watch_error(state, request.id, request.directory, folder.error());
  platform::fs::FileStat st;
  // The call returns 0 or a negated errno, hence the sign change below.
  if (const int rc = platform::fs::system().stat(platform::fs::kWorkingDirectory, folder->c_str(), true,
                                                 platform::fs::stat_field::kType, st);
      rc != 0) {
    return queue_watch_error(state, request.id, request.directory, SystemError{-rc, {}, false});
  }
  if (!st.is_directory()) {
    state.events.push_back(error_event(request.id, "ENOTDIR", "cannot watch " + request.directory + ": not a folder"));
    return;
  }
  // The key is the canonical path, so requests that reach one folder by different spellings or
  // links share this entry. Indexing creates it on first use.
  state.folders[*folder].ids.insert(request.id);
  state.folders_to_update.insert(*folder);
  state.ids_awaiting_started.insert(request.id);
  state.subscriptions[request.id] = FolderSubscription{*folder, NoChange{}, request.recursive, request.names};
}

void handle_close(WatcherState& state, const CloseRequest& request) {
  auto it = state.subscriptions.find(request.id);
  if (it == state.subscriptions.end()) return;
  // Moved out before the erase destroys the subscription that holds it, since detach_subscription
  // still needs the key.
  const std::string folder = std::move(it->second.folder);
  state.subscriptions.erase(it);
  detach_subscription(state, request.id, folder);
}

void handle_watcher_result(WatcherState& state, const platform::fswatch::Result& result) {
  if (const auto* event = std::get_if<platform::fswatch::Event>(&result)) {
    if (event->rescan) return rescan(state, *event);
    for (const auto& path : event->paths) record_changes(state, path);
    if (event->kind == platform::fswatch::EventKind::folder_gone) {
      for (const auto& path : event->paths) folder_gone(state, path);
    }
    return;
  }
  const auto& error = std::get<platform::fswatch::Error>(result);
  // EINTR only says that a signal interrupted a call. Without this test, such an error with no
  // paths would end the program below.
  if (error.kind == ErrorKind::io && error.errnum == EINTR) return;
  if (error.kind == ErrorKind::limit_reached) {
    std::vector<uint64_t> affected;
    for (const auto& [id, sub] : state.subscriptions) {
      // Without paths the limit may concern anyone, so each subscription is hit. Otherwise a
      // failure at /a/b hits a recursive subscription on /a but not a non-recursive one.
      bool hit = error.paths.empty();
      for (const auto& raw : error.paths) {
        const std::string p = common::path::clean(raw);
        if (p == sub.folder || (sub.recursive && common::path::starts_with(p, sub.folder))) hit = true;
      }
      if (hit) affected.push_back(id);
    }
    std::sort(affected.begin(), affected.end());
    for (uint64_t id : affected) {
      // Looked up again for each id, so one that went while an earlier id was handled is skipped.
      auto it = state.subscriptions.find(id);
      if (it == state.subscriptions.end()) continue;
      // A copy, so the text stays valid even if the subscription is removed during the call.
      const std::string folder = it->second.folder;
      watch_error_event(state, id, error, folder);
    }
    return;
  }
  if (!error.paths.empty()) {
    state.diagnostic("the file watcher: " + library_error_text(error));
    return;
  }
  // An error that names no path cannot be tied to a folder, so it counts as a failure of the whole
  // watcher.
  state.fatal = "the file watcher's system watch failed: " + library_error_text(error);
}

LoopEnd run_batches(Channel& channel, WatcherState& state, const EventSink& sink) {
  // Declared outside the loop so that its memory is reused from batch to batch.
  std::string out;
  for (;;) {
    bool input_closed = false;
    auto handle = [&](WatcherInput&& message) {
      if (auto* wire = std::get_if<Wire>(&message)) {
        if (auto* watch = std::get_if<WatchRequest>(wire)) handle_watch(state, *watch);
        else handle_close(state, std::get<CloseRequest>(*wire));
      } else if (auto* result = std::get_if<platform::fswatch::Result>(&message)) {
        handle_watcher_result(state, *result);
      } else {
        input_closed = true;
      }
    };
    handle(channel.receive());
    // Starts at 1 for the message receive has taken, so a batch holds at most 4096. The cap lets
    // events go out even while messages keep arriving.
    for (size_t n = 1; n < kMaxBatch; ++n) {
      auto next = channel.try_receive();
      if (!next) break;
      handle(std::move(*next));
    }
    // The last batch has changed the state but skips finish_batch, so it produces no watch updates
    // and no events.
    if (input_closed) return LoopEnd::input_closed;
    const std::vector<WatchEvent> events = finish_batch(state);
    // Tested before the events are written: with a fatal text set, this batch's events are not
    // sent.
    if (state.fatal) {
      state.diagnostic(*state.fatal);
      return LoopEnd::fatal;
    }
    if (events.empty()) continue;
    out.clear();
    for (const auto& event : events) append_event_line(out, event);
    if (!sink(out)) return LoopEnd::output_failed;
  }
}

namespace {

// A function-local static is created on first use, whichever thread writes first.
std::mutex& stderr_lock() {
  static std::mutex mu;
  return mu;
}

// One whole line to standard error under the process-wide lock; a line that cannot be written stops the
// program, since its reader can no longer learn what went wrong.
void write_stderr_line(std::string_view text) {
  // Text and line feed are joined and written in one call, so lines from the reader thread and the
  // main thread do not mix.
  std::string line(text);
  line.push_back('\n');
  std::lock_guard lock(stderr_lock());
  if (!platform::io::write_all(kStandardError, line).ok()) std::abort();
}

// Standard output through a buffer of 8192 bytes; false on any failed write.
bool write_stdout(std::string_view text) {
  constexpr size_t kBuffer = 8192;
  size_t off = 0;
  while (off < text.size()) {
    // A text of 20000 bytes goes out in pieces of 8192, 8192 and 3616.
    const size_t chunk = std::min(kBuffer, text.size() - off);
    if (!platform::io::write_all(kStandardOutput, text.substr(off, chunk)).ok()) return false;
    off += chunk;
  }
  return true;
}

}  // namespace

int run() {
  // A host that closes our standard output must not kill us with SIGPIPE: a failed write ends the
  // program with status 0 instead.
  platform::process::ignore_broken_pipe();
  // Done before the watcher is made, so the raised limit already holds for its first descriptors.
  raise_open_file_limit(write_stderr_line);

  // Shared with the reader thread and the watching layer's thread, which may outlive run().
  auto channel = std::make_shared<Channel>();
  // Reads until standard input closes, which may outlast run(): detached.
  platform::thread::start_thread("watcher-stdin", [channel] { read_requests(kStandardInput, *channel, write_stderr_line); })
      .detach();

  auto watcher = platform::fswatch::make_inotify_watcher(
      [channel](std::vector<platform::fswatch::Result> results) { channel->forward_watcher_results(std::move(results)); });
  if (!watcher) {
    write_stderr_line("the file watcher's system watch failed: " + library_error_text(watcher.error()));
    // Ends the process without running static destructors, as the detached reader may still be at
    // work.
    std::_Exit(1);
  }
  WatcherState state;
  state.watcher = std::move(*watcher);
  state.diagnostic = write_stderr_line;

  switch (run_batches(*channel, state, write_stdout)) {
    case LoopEnd::input_closed:
      // Closed first, so results that arrive while the watcher is being destroyed are discarded
      // instead of queued.
      channel->close_receiver();
      state.watcher.reset();
      return 0;
    case LoopEnd::fatal:
      std::_Exit(1);
    case LoopEnd::output_failed:
      std::_Exit(0);
  }
  return 0;
}

}  // namespace tovanik::watcher
