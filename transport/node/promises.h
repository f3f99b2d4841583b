// Promises: the Promise-returning methods of one environment. An operation runs as a coroutine on
// the process run time; its outcome comes back through the environment's thread-safe function and
// settles the Promise on the environment's JavaScript thread.
//
// Contract
// - `start` (JavaScript thread) makes the Promise, keeps `keep` (the method's object; null, or a value
//   that is no object, keeps nothing) referenced until it settles, and queues `work` for the run time.
//   Inputs are in the coroutine's frame already.
// - The outcome is either a failure (the Promise rejects with it) or a `Settle` function that makes
//   the resolution value on the JavaScript thread (a failure there rejects too).
// - Work is handed to the run time in batches: the first `start` after a hand-over posts one handler,
//   which spawns every operation queued by then. Outcomes come back the same way: the first outcome
//   after a wake-up queues one call of the thread-safe function, which settles every outcome ready by
//   then, in the order they arrived, in one visit to the JavaScript thread.
// - The thread-safe function is referenced only while a Promise is pending, so an idle environment
//   lets its event loop end; hand-over uses non-blocking calls only.
// - `close` (the environment's clean-up hook) stops hand-over: outcomes that arrive later, or that are
//   still waiting, are dropped without touching the environment.
// Thread-safety: `start` and `close` on the JavaScript thread; outcomes arrive from any thread.
#pragma once

#include <node_api.h>

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "transport/node/js_error.h"

namespace tovanik::transport::node {

class Promises : public std::enable_shared_from_this<Promises> {
 public:
  // Makes the resolution value; `kept` is the value `start` kept (or null).
  using Settle = std::move_only_function<Js<napi_value>(napi_env, napi_value kept)>;
  using Outcome = Js<Settle>;
  struct Item;

  static Js<std::shared_ptr<Promises>> create(napi_env env);
  ~Promises();

  Js<napi_value> start(napi_env env, napi_value keep, asio::awaitable<Outcome> work);
  void close();

  // JavaScript thread: settles every outcome ready now.
  void settle_ready(napi_env env);

 private:
  struct Impl;
  explicit Promises(std::unique_ptr<Impl> impl);
  static asio::awaitable<void> run(std::shared_ptr<Promises> self, std::unique_ptr<Item> item,
                                   asio::awaitable<Outcome> work);
  void launch_queued();
  void deliver(std::unique_ptr<Item> item);
  std::unique_ptr<Impl> impl_;
};

// Resolves with undefined.
Promises::Settle settle_undefined();

}  // namespace tovanik::transport::node
