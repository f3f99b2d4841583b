// The watcher program: start-up, the batch loop of the main thread, and the handling of each message.
//
// Messages are taken in batches (one waited for, then up to 4095 already queued); requests and watcher
// results only change subscriptions and mark folders, and the end-of-batch step applies all watch changes
// at once and writes the batch's events with one flush.
#pragma once

#include "watcher/channel.h"
#include "watcher/state.h"

#include <functional>
#include <string>
#include <string_view>

namespace tovanik::watcher {

inline constexpr size_t kMaxBatch = 4096;

void handle_watch(WatcherState& state, const WatchRequest& request);
void handle_close(WatcherState& state, const CloseRequest& request);
void handle_watcher_result(WatcherState& state, const platform::fswatch::Result& result);

// Where the batch loop writes events; returns false when the write or the flush failed.
using EventSink = std::function<bool(std::string_view)>;

enum class LoopEnd { input_closed, fatal, output_failed };

// Runs batches until the input closes, a fatal text is set (written through state.diagnostic), or the
// output fails.
LoopEnd run_batches(Channel& channel, WatcherState& state, const EventSink& sink);

// The whole program; returns the exit status or ends the process itself.
int run();

}  // namespace tovanik::watcher
