// The usual way a Node-API module settles a Promise from another thread, for
// bench/transport_node_calls.mjs: `settle()` makes a Promise and queues an async work item whose
// execute step (on the host's thread pool) does nothing and whose complete step (back on the
// JavaScript thread) resolves the Promise with undefined. One work item per call, as such modules do.
#include <node_api.h>

namespace {

struct Call {
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
};

void execute(napi_env, void*) {}

void complete(napi_env env, napi_status, void* data) {
  auto* call = static_cast<Call*>(data);
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  napi_resolve_deferred(env, call->deferred, undefined);
  napi_delete_async_work(env, call->work);
  delete call;
}

napi_value settle(napi_env env, napi_callback_info) {
  auto* call = new Call;
  napi_value promise = nullptr;
  napi_value name = nullptr;
  if (napi_create_promise(env, &call->deferred, &promise) != napi_ok ||
      napi_create_string_utf8(env, "settle", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_async_work(env, nullptr, name, execute, complete, call, &call->work) != napi_ok ||
      napi_queue_async_work(env, call->work) != napi_ok) {
    delete call;  // a half-made call leaks its deferred; the bench then fails loudly anyway
    return nullptr;
  }
  return promise;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_value fn = nullptr;
  if (napi_create_function(env, "settle", NAPI_AUTO_LENGTH, settle, nullptr, &fn) != napi_ok ||
      napi_set_named_property(env, exports, "settle", fn) != napi_ok) {
    return nullptr;
  }
  return exports;
}
