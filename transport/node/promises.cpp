#include "transport/node/promises.h"

#include <napi.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <utility>
#include <vector>

#include "transport/node/convert.h"
#include "transport/node/runtime.h"

namespace tovanik::transport::node {

struct Promises::Item {
  napi_deferred deferred = nullptr;
  napi_ref keep = nullptr;
  Outcome outcome;
};

namespace {

// The data of one wake-up: the owner, kept alive until the call has run (or been dropped).
using Wake = std::shared_ptr<Promises>;

void call_js(Napi::Env env, Napi::Function, std::nullptr_t*, Wake* raw);

using Tsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, Wake, call_js>;

// With no env (teardown) only frees the wake-up: `close` dropped the outcomes already.
void call_js(Napi::Env env, Napi::Function, std::nullptr_t*, Wake* raw) {
  std::unique_ptr<Wake> wake(raw);
  if (env == nullptr) return;
  (*wake)->settle_ready(env);
}

// Settles one Promise; raw calls throughout: in a Worker being terminated they fail, and a failure
// must not become a throw.
void settle(napi_env env, Promises::Item& item) {
  napi_value kept = nullptr;
  if (item.keep != nullptr) napi_get_reference_value(env, item.keep, &kept);
  Js<napi_value> value = std::unexpected(JsError::with_code("GenericFailure", "the operation failed"));
  try {
    value = item.outcome ? (*item.outcome)(env, kept) : Js<napi_value>(std::unexpected(item.outcome.error()));
  } catch (...) {
  }
  if (value) {
    napi_resolve_deferred(env, item.deferred, *value);
  } else {
    napi_value reason = nullptr;
    if (value.error().pending) {
      napi_get_and_clear_last_exception(env, &reason);
    } else {
      reason = error_value(env, value.error());
    }
    if (reason != nullptr) napi_reject_deferred(env, item.deferred, reason);
  }
  if (item.keep != nullptr) napi_delete_reference(env, item.keep);
}

}  // namespace

struct Promises::Impl {
  struct Launch {
    std::unique_ptr<Item> item;
    asio::awaitable<Outcome> work;
  };

  std::mutex mutex;  // guards open, ready, wake_queued and calls into the thread-safe function
  bool open = true;
  std::vector<std::unique_ptr<Item>> ready;
  bool wake_queued = false;  // a call is queued that will settle `ready`

  std::mutex launch_mutex;  // guards launches and launch_posted
  std::vector<Launch> launches;
  bool launch_posted = false;  // a handler is posted that will spawn `launches`

  Tsfn tsfn;
  std::size_t pending = 0;  // JavaScript thread only
};

Promises::Promises(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Promises::~Promises() = default;

Js<std::shared_ptr<Promises>> Promises::create(napi_env env) {
  auto impl = std::make_unique<Impl>();
  impl->tsfn = Tsfn::New(env, "tovanik-transport", 0, 1);
  if (static_cast<napi_threadsafe_function>(impl->tsfn) == nullptr) {
    return std::unexpected(status_error(env, napi_generic_failure, "Failed to create threadsafe function"));
  }
  impl->tsfn.Unref(env);
  return std::shared_ptr<Promises>(new Promises(std::move(impl)));
}

Js<napi_value> Promises::start(napi_env env, napi_value keep, asio::awaitable<Outcome> work) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->open) return std::unexpected(JsError::with_code("Closing", "the environment is closing"));
  }
  auto item = std::make_unique<Item>();
  napi_value promise = nullptr;
  if (napi_status status = napi_create_promise(env, &item->deferred, &promise); status != napi_ok) {
    return std::unexpected(status_error(env, status, "Failed to create Promise"));
  }
  napi_valuetype type = napi_undefined;
  if (keep != nullptr && napi_typeof(env, keep, &type) == napi_ok && (type == napi_object || type == napi_function)) {
    if (napi_status status = napi_create_reference(env, keep, 1, &item->keep); status != napi_ok) {
      return std::unexpected(status_error(env, status, "Failed to create reference"));
    }
  }
  if (impl_->pending++ == 0) impl_->tsfn.Ref(env);
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(impl_->launch_mutex);
    impl_->launches.push_back(Impl::Launch{std::move(item), std::move(work)});
    post = !std::exchange(impl_->launch_posted, true);
  }
  // One wake-up of a run-time thread per batch: a burst of calls from JavaScript costs one post.
  if (post) asio::post(RunTime::process().executor(), [self = shared_from_this()] { self->launch_queued(); });
  return promise;
}

void Promises::launch_queued() {
  std::vector<Impl::Launch> batch;
  {
    std::lock_guard<std::mutex> lock(impl_->launch_mutex);
    batch.swap(impl_->launches);
    impl_->launch_posted = false;
  }
  // Spawned from a run-time thread, each coroutine starts at once on this thread and carries on
  // wherever its operation completes.
  for (Impl::Launch& launch : batch) {
    asio::co_spawn(RunTime::process().executor(), run(shared_from_this(), std::move(launch.item), std::move(launch.work)),
                   asio::detached);
  }
}

asio::awaitable<void> Promises::run(std::shared_ptr<Promises> self, std::unique_ptr<Item> item,
                                    asio::awaitable<Outcome> work) {
  try {
    item->outcome = co_await std::move(work);
  } catch (...) {
    item->outcome = std::unexpected(JsError::with_code("GenericFailure", "the operation failed"));
  }
  self->deliver(std::move(item));
  // Resumed through dispatch, the coroutine ends as one that has switched context, so its (empty)
  // completion runs here instead of being posted: a post would wake another run-time thread for
  // nothing whenever the operation completed without waiting.
  co_await asio::dispatch(asio::use_awaitable);
}

void Promises::deliver(std::unique_ptr<Item> item) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->open) return;  // the environment is gone: drop
  impl_->ready.push_back(std::move(item));
  if (impl_->wake_queued) return;  // the queued call will settle this one too
  auto wake = std::make_unique<Wake>(shared_from_this());
  if (impl_->tsfn.NonBlockingCall(wake.get()) == napi_ok) {
    wake.release();
    impl_->wake_queued = true;
  }
}

void Promises::settle_ready(napi_env env) {
  std::vector<std::unique_ptr<Item>> batch;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    batch.swap(impl_->ready);
    impl_->wake_queued = false;
  }
  for (auto& item : batch) {
    napi_handle_scope scope = nullptr;
    const bool scoped = napi_open_handle_scope(env, &scope) == napi_ok;
    settle(env, *item);
    // One settling that leaves an exception pending must not stop the rest: it is reported as
    // uncaught, as it would be leaving a callback of its own.
    if (bool pending = false; napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value error = nullptr;
      if (napi_get_and_clear_last_exception(env, &error) == napi_ok && error != nullptr) napi_fatal_exception(env, error);
    }
    if (scoped) napi_close_handle_scope(env, scope);
    item.reset();
    if (impl_->pending > 0 && --impl_->pending == 0) impl_->tsfn.Unref(env);
  }
}

void Promises::close() {
  std::vector<std::unique_ptr<Item>> dropped;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->open) return;
    impl_->open = false;
    dropped.swap(impl_->ready);
    impl_->tsfn.Abort();
  }
  // Freed outside the lock: an outcome may hold the last reference to what owns this object.
}

Promises::Settle settle_undefined() {
  return [](napi_env env, napi_value) { return make_undefined(env); };
}

}  // namespace tovanik::transport::node
