// The floor of a synchronous Node-API method, for bench/transport_node_calls.mjs: a class `Noop` with
// two prototype methods that do no work. `call` reads nothing and returns undefined: the host's own
// cost of a native call. `value` takes what any method that answers needs: it reads its call
// information (`this`) and returns a number it already has. `time` does the same with a time of
// today, a number past 2^31 - 1, which the engine keeps in a heap cell made on every return. The methods sit on the prototype as
// plain properties, as the transport module's methods do, so all take the same path in the engine.
#include <node_api.h>

#include <cstddef>

namespace {

napi_value construct(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  std::size_t argc = 0;
  napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr);
  return self;
}

napi_value call(napi_env, napi_callback_info) { return nullptr; }

napi_value answer(napi_env env, napi_callback_info info, double value) {
  napi_value self = nullptr;
  std::size_t argc = 0;
  napi_value number = nullptr;
  if (napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr) != napi_ok ||
      napi_create_double(env, value, &number) != napi_ok) {
    return nullptr;
  }
  return number;
}

napi_value value(napi_env env, napi_callback_info info) { return answer(env, info, 5); }

napi_value time(napi_env env, napi_callback_info info) { return answer(env, info, 1766000000000.0); }

}  // namespace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_value cls = nullptr;
  napi_value prototype = nullptr;
  constexpr auto kMethod = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  const napi_property_descriptor methods[] = {
      {"call", nullptr, call, nullptr, nullptr, nullptr, kMethod, nullptr},
      {"value", nullptr, value, nullptr, nullptr, nullptr, kMethod, nullptr},
      {"time", nullptr, time, nullptr, nullptr, nullptr, kMethod, nullptr},
  };
  if (napi_define_class(env, "Noop", NAPI_AUTO_LENGTH, construct, nullptr, 0, nullptr, &cls) != napi_ok ||
      napi_get_named_property(env, cls, "prototype", &prototype) != napi_ok ||
      napi_define_properties(env, prototype, 3, methods) != napi_ok ||
      napi_set_named_property(env, exports, "Noop", cls) != napi_ok) {
    return nullptr;
  }
  return exports;
}
