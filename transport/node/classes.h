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
#include <exception>
#include <memory>
#include <string>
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

// What the module keeps per environment; owned by the environment (instance data).
struct EnvData {
  std::array<napi_ref, kClassCount> constructors{};
  std::shared_ptr<Promises> promises;
  // The object `unwrap` checked last (a weak reference), its class and its box: a repeated call on
  // one object skips the engine's two private-property look-ups. The box lives as long as the object,
  // and a weak reference gives nothing once the object is dead.
  napi_ref last_object = nullptr;
  ClassId last_class = ClassId::Endpoint;
  Wrapped* last_box = nullptr;
};

EnvData* env_data(napi_env env);

struct CallInfo {
  napi_value self = nullptr;
  std::array<napi_value, 3> args{};
};

// Step 1 of every callback: `this` and `count` (at most 3) arguments, missing ones undefined.
Js<CallInfo> read_call(napi_env env, napi_callback_info info, std::size_t count);

// Step 3 of every instance method: the box `this` wraps, once its type tag is `id`'s.
Js<Wrapped*> unwrap(napi_env env, napi_value self, ClassId id);

template <class T>
Js<std::shared_ptr<T>> unwrap_native(napi_env env, napi_value self, ClassId id) {
  auto box = unwrap(env, self, id);
  if (!box) return std::unexpected(std::move(box.error()));
  return static_cast<Handle<T>*>(*box)->native;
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
