// The module's classes as the host sees them: ids, names and type tags; per-environment data (the
// kept constructors); the steps every method callback takes (call information, `this` unwrapped and
// tag-checked); and instances the module makes itself without running a JavaScript constructor.
//
// Each instance wraps a `Wrapped` box holding a shared handle of its native object; the wrap's
// finalizer deletes the box when the host collects the object. A box is only cast to its class's
// type after `this` passed the type-tag check (unwrapping an object of another class gives that
// class's box).
// Every function runs on the environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transport/node/js_error.h"

namespace tovanik::transport::node {

enum class ClassId : std::size_t { Endpoint, LoopbackProxy, ScanCodes, ScanShower, ScanScanner };
inline constexpr std::size_t kClassCount = 5;

const char* class_name(ClassId id);

struct Wrapped {
  virtual ~Wrapped() = default;
};

template <class T>
struct Handle final : Wrapped {
  explicit Handle(std::shared_ptr<T> n) : native(std::move(n)) {}
  std::shared_ptr<T> native;
};

class Promises;

// What the module keeps per environment; owned by the environment (instance data), and handed to
// every callback as its data pointer.
struct EnvData {
  std::array<napi_ref, kClassCount> constructors{};
  std::shared_ptr<Promises> promises;
  // Per class, the object `unwrap` checked last (a weak reference) and its box: repeated calls on
  // one object skip the engine's two private-property look-ups (unwrap and type tag). The box lives
  // as long as the object, and a weak reference gives nothing once the object is dead.
  struct Checked {
    napi_ref object = nullptr;
    Wrapped* box = nullptr;
  };
  std::array<Checked, kClassCount> checked{};
  // Whether two values can be told apart by the object addresses in their handles (see
  // `probe_handles`); otherwise `unwrap` compares with napi_strict_equals.
  bool compare_handles = false;
};

EnvData* env_data(napi_env env);

// Whether this host's values are handles to slots that hold the object's address, so that two
// values are the same object exactly when their slots hold the same address. Node-API keeps its
// values opaque; the check runs once per environment at load, on objects made for it.
bool probe_handles(napi_env env);

// napi_strict_equals, false when it fails; out of line, off the short path of `checked_box`.
bool strictly_equal(napi_env env, napi_value a, napi_value b);

struct CallInfo {
  napi_value self = nullptr;
  EnvData* data = nullptr;  // the callback's data: this environment's EnvData
  std::array<napi_value, 3> args{};
};

// Step 1 of every callback: `this` and `count` (at most 3) arguments, missing ones undefined.
[[gnu::always_inline]] inline Js<CallInfo> read_call(napi_env env, napi_callback_info info, std::size_t count) {
  // Filled in place: the call information is read on every call, and a copy of it costs a store
  // forward stall beside the few nanoseconds the whole read takes.
  Js<CallInfo> result(std::in_place);
  CallInfo& call = *result;
  std::size_t argc = count;
  void* data = nullptr;
  if (napi_status status = napi_get_cb_info(env, info, &argc, call.args.data(), &call.self, &data);
      status != napi_ok) [[unlikely]] {
    result = std::unexpected(status_error(env, status, "Failed to initialize napi function call."));
    return result;
  }
  // Node-API fills the missing ones with undefined already; the rest stay unread.
  call.data = data != nullptr ? static_cast<EnvData*>(data) : env_data(env);
  return result;
}

// The address held by the handle slot of `value` (meaningful where `compare_handles` holds).
[[gnu::always_inline]] inline std::uintptr_t held(napi_value value) {
  return *reinterpret_cast<const std::uintptr_t*>(value);
}

// The box of `self` when it is the object last checked for class `id`; null otherwise.
[[gnu::always_inline]] inline Wrapped* checked_box(napi_env env, const EnvData& data, napi_value self, ClassId id) {
  const EnvData::Checked& checked = data.checked[static_cast<std::size_t>(id)];
  if (checked.object == nullptr) return nullptr;
  napi_value last = nullptr;
  if (napi_get_reference_value(env, checked.object, &last) != napi_ok || last == nullptr) return nullptr;
  if (data.compare_handles) {
    // Both handles are live and nothing in between allocates, so the engine cannot have moved the
    // object between the two reads: equal addresses are the same object.
    return held(last) == held(self) ? checked.box : nullptr;
  }
  return strictly_equal(env, last, self) ? checked.box : nullptr;
}

// Step 3 when `this` is not the object last checked: unwrap, check the type tag, remember `this`.
Js<Wrapped*> unwrap_checked(napi_env env, const CallInfo& call, ClassId id);

// Step 3 of every instance method: the box `this` wraps, once its type tag is `id`'s.
[[gnu::always_inline]] inline Js<Wrapped*> unwrap(napi_env env, const CallInfo& call, ClassId id) {
  if (call.data != nullptr) [[likely]] {
    if (Wrapped* box = checked_box(env, *call.data, call.self, id)) [[likely]] return box;
  }
  return unwrap_checked(env, call, id);
}

// The native object of `this` for the length of a synchronous call (the object, and so its box,
// stays alive while the call runs); a method that hands it on copies the shared handle.
template <class T>
[[gnu::always_inline]] inline Js<const std::shared_ptr<T>*> unwrap_shared(napi_env env, const CallInfo& call, ClassId id) {
  auto box = unwrap(env, call, id);
  if (!box) [[unlikely]] return std::unexpected(std::move(box.error()));
  return &static_cast<Handle<T>*>(*box)->native;
}

template <class T>
[[gnu::always_inline]] inline Js<T*> unwrap_native(napi_env env, const CallInfo& call, ClassId id) {
  auto box = unwrap(env, call, id);
  if (!box) [[unlikely]] return std::unexpected(std::move(box.error()));
  return static_cast<Handle<T>*>(*box)->native.get();
}

// Wraps `box` into `object` and tags it with `id`'s type tag.
Js<void> wrap(napi_env env, napi_value object, ClassId id, std::unique_ptr<Wrapped> box);

// A new instance of class `id` made without its JavaScript constructor: from `constructor` when
// given, else from the environment's kept constructor (missing: "InvalidArg").
Js<napi_value> new_instance(napi_env env, ClassId id, napi_value constructor, std::unique_ptr<Wrapped> box);

// An instance method: writable, enumerable and configurable.
napi_property_descriptor method_property(const char* name, napi_callback callback);
// A static method: the static attribute alone.
napi_property_descriptor static_property(const char* name, napi_callback callback);
Js<napi_value> define_class(napi_env env, const char* name, napi_callback constructor,
                            const std::vector<napi_property_descriptor>& properties);

// A method without arguments that only reads its native object: `answer(env, native)` gives the
// value, or null when making it failed. A call on the object last checked for class `id` runs
// without the failure plumbing of `run_callback` (which costs about as much again as the few
// Node-API calls it wraps); any other call, or a failed answer, runs `full`, the method's whole
// path, which checks `this` and reports the failure.
template <class T, class Answer>
[[gnu::always_inline]] inline napi_value read_only_call(napi_env env, napi_callback_info info, ClassId id, Answer answer,
                                                        napi_callback full) {
  // Plain locals, and no argument count: the short path takes `this` and the data pointer alone.
  napi_value self = nullptr;
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, &self, &data) == napi_ok && data != nullptr) [[likely]] {
    if (Wrapped* box = checked_box(env, *static_cast<const EnvData*>(data), self, id)) [[likely]] {
      if (napi_value value = answer(env, *static_cast<Handle<T>*>(box)->native)) [[likely]] return value;
    }
  }
  return full(env, info);
}

// The constructor callback of the classes that JavaScript may not construct.
napi_value no_constructor(napi_env env, napi_callback_info info);

// Calls `body`, which gives Js<napi_value>, and throws its failure; the callback's return value. A C++
// exception never crosses into the host: it becomes a "GenericFailure" error.
template <class Body>
napi_value run_callback(napi_env env, Body body) {
  try {
    Js<napi_value> result = body();
    if (result) return *result;
    throw_error(env, result.error());
  } catch (const std::exception& error) {
    throw_error(env, JsError::with_code("GenericFailure", std::string("the native call failed: ") + error.what()));
  } catch (...) {
    throw_error(env, JsError::with_code("GenericFailure", "the native call failed"));
  }
  return nullptr;
}

}  // namespace tovanik::transport::node
