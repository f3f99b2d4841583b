// The watcher's one message channel: requests from the reader thread, results from the folder-watching
// layer's thread, and the end of input, all received by the main thread.
//
// The channel is bounded so that neither a flooding host nor an event storm can grow memory without limit.
// The reader waits while the channel is full (back-pressure on standard input). The watching layer's thread
// must never wait, so a result that finds the channel full is dropped and remembered: once the receiver has
// drained half the channel, one rescan event without paths is queued in its place, which makes every
// subscription report "lost" and "started" instead of silently missing changes.
// Thread-safe: any number of senders, one receiver.
#pragma once

#include "platform/fswatch/fswatch.h"
#include "watcher/wire.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

namespace tovanik::watcher {

struct InputClosed {};

using WatcherInput = std::variant<Wire, platform::fswatch::Result, InputClosed>;

class Channel {
 public:
  explicit Channel(size_t capacity = 65536) : capacity_(capacity) {}

  // Waits while the channel is full. Returns false when the receiver is gone.
  bool send_request(Wire request);
  void send_input_closed();
  // Never waits; see the class comment for what happens when the channel is full. Each result becomes a
  // message of its own; a list is queued under one lock with one wake-up of the receiver.
  void forward_watcher_result(platform::fswatch::Result result);
  void forward_watcher_results(std::vector<platform::fswatch::Result> results);

  WatcherInput receive();  // waits for a message
  std::optional<WatcherInput> try_receive();
  void close_receiver();

 private:
  WatcherInput pop_locked();

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<WatcherInput> queue_;
  bool dropped_results_ = false;
  bool receiver_gone_ = false;
};

}  // namespace tovanik::watcher
