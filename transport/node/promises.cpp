#include "transport/node/promises.h"

#include <napi.h>

#include <asio/co_spawn.hpp>

#include <exception>

#include "transport/node/convert.h"
#include "transport/node/runtime.h"

namespace tovanik::transport::node {

struct Promises::Item {
  std::shared_ptr<Promises> owner;
  napi_deferred deferred = nullptr;
  napi_ref keep = nullptr;
  Outcome outcome;
};

namespace {

void call_js(Napi::Env env, Napi::Function, std::nullptr_t*, Promises::Item* raw);

using Tsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, Promises::Item, call_js>;

// Settles one Promise on the JavaScript thread; with no env (teardown) only frees the item.
void call_js(Napi::Env env, Napi::Function, std::nullptr_t*, Promises::Item* raw) {
  std::unique_ptr<Promises::Item> item(raw);
  if (env == nullptr) return;
  napi_value kept = nullptr;
  if (item->keep != nullptr) napi_get_reference_value(env, item->keep, &kept);
  Js<napi_value> value = std::unexpected(JsError::with_code("GenericFailure", "the operation failed"));
  try {
    value = item->outcome ? (*item->outcome)(env, kept) : Js<napi_value>(std::unexpected(item->outcome.error()));
  } catch (...) {
  }
  // Raw calls: in a Worker being terminated they fail, and a failure must not become a throw.
  if (value) {
    napi_resolve_deferred(env, item->deferred, *value);
  } else {
    napi_value reason = nullptr;
    if (value.error().pending) {
      napi_get_and_clear_last_exception(env, &reason);
    } else {
      reason = error_value(env, value.error());
    }
    if (reason != nullptr) napi_reject_deferred(env, item->deferred, reason);
  }
  if (item->keep != nullptr) napi_delete_reference(env, item->keep);
  item->owner->settled(env);
}

}  // namespace

struct Promises::Impl {
  std::mutex mutex;
  bool open = true;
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
  auto item = std::make_unique<Item>(Item{shared_from_this(), nullptr, nullptr, {}});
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
  asio::co_spawn(RunTime::process().executor(), std::move(work),
                 [self = shared_from_this(), item = std::move(item)](std::exception_ptr error, Outcome outcome) mutable {
                   if (error) {
                     item->outcome = std::unexpected(JsError::with_code("GenericFailure", "the operation failed"));
                   } else {
                     item->outcome = std::move(outcome);
                   }
                   self->deliver(std::move(item));
                 });
  return promise;
}

void Promises::deliver(std::unique_ptr<Item> item) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->open) return;  // the environment is gone: drop
  if (impl_->tsfn.NonBlockingCall(item.get()) == napi_ok) item.release();
}

void Promises::settled(napi_env env) {
  if (impl_->pending > 0 && --impl_->pending == 0) impl_->tsfn.Unref(env);
}

void Promises::close() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->open) return;
  impl_->open = false;
  impl_->tsfn.Abort();
}

Promises::Settle settle_undefined() {
  return [](napi_env env, napi_value) { return make_undefined(env); };
}

}  // namespace tovanik::transport::node
