/*
 * Attaches native boxes to JavaScript objects and checks them on the way back. `define_class`
 * builds a class whose callbacks carry the environment's data, `new_instance` constructs an object
 * and has `wrap` add the box and the type tag, and `unwrap_checked` gives the box out only when
 * the tag fits. A passed check is remembered per class in `EnvData`, where `checked_box` finds it
 * on the next call. The environment's data must be set before classes are defined, or their
 * callbacks get a null data pointer.
 */
#include "transport/node/classes.h"

#include <cstdint>
#include <string>


namespace tovanik::transport::node {

namespace {

// Indexed by the numeric value of `ClassId`, so the order must follow the enum:
// `ClassId::ScanCodes` is 2 and picks the third name.
constexpr std::array<const char*, kClassCount> kNames = {"Endpoint", "LoopbackProxy", "ScanCodes", "ScanShower",
                                                         "ScanScanner"};

// One distinct tag per class, in `ClassId` order. Two equal entries would let one class's box be
// cast to the other's type.
constexpr std::array<napi_type_tag, kClassCount> kTags = {{
    {0x5f0e6c1a2b3d4e01ULL, 0x9a8b7c6d5e4f3a01ULL},
    {0x5f0e6c1a2b3d4e02ULL, 0x9a8b7c6d5e4f3a02ULL},
    {0x5f0e6c1a2b3d4e03ULL, 0x9a8b7c6d5e4f3a03ULL},
    {0x5f0e6c1a2b3d4e04ULL, 0x9a8b7c6d5e4f3a04ULL},
    {0x5f0e6c1a2b3d4e05ULL, 0x9a8b7c6d5e4f3a05ULL},
}};

// Set around napi_new_instance while the module makes an instance itself.
thread_local bool constructing = false;

// Runs the virtual destructor, so a `Handle` gives up its share of the native object, which lives
// on while another shared handle exists.
void finalize_box(napi_env, void* data, void*) { delete static_cast<Wrapped*>(data); }

}  // namespace

const char* class_name(ClassId id) { return kNames[static_cast<std::size_t>(id)]; }

EnvData* env_data(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<EnvData*>(data);
}

bool probe_handles(napi_env env) {
  napi_value first = nullptr;
  napi_value second = nullptr;
  if (napi_create_object(env, &first) != napi_ok || napi_create_object(env, &second) != napi_ok) return false;
  napi_ref ref = nullptr;
  if (napi_create_reference(env, first, 1, &ref) != napi_ok) return false;
  napi_value again = nullptr;
  napi_value once_more = nullptr;
  const bool read = napi_get_reference_value(env, ref, &again) == napi_ok &&
                    napi_get_reference_value(env, ref, &once_more) == napi_ok && again != nullptr &&
                    once_more != nullptr;
  // Deleted before the verdict, so a failed read does not leave the reference behind.
  napi_delete_reference(env, ref);
  // Handles of one object are distinct slots holding one address; two objects of one shape hold
  // different addresses. A host whose values are the objects themselves (or encoded values) fails
  // the first test, before any slot is read.
  return read && again != once_more && again != first && held(again) == held(first) &&
         held(once_more) == held(first) && held(first) != held(second);
}

bool strictly_equal(napi_env env, napi_value a, napi_value b) {
  bool same = false;
  return napi_strict_equals(env, a, b, &same) == napi_ok && same;
}

Js<Wrapped*> unwrap_checked(napi_env env, const CallInfo& call, ClassId id) {
  const napi_value self = call.self;
  EnvData::Checked* checked = call.data != nullptr ? &call.data->checked[static_cast<std::size_t>(id)] : nullptr;
  void* data = nullptr;
  if (napi_unwrap(env, self, &data) != napi_ok || data == nullptr) {
    // An exception already waiting in the engine is passed on as it is, in place of the unwrap
    // text.
    if (bool pending = false; napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      return std::unexpected(JsError::pending_exception());
    }
    return std::unexpected(JsError::with_code(
        "InvalidArg", std::string("Failed to unwrap exclusive reference of `") + class_name(id) + "` type from napi value"));
  }
  bool matches = false;
  const napi_type_tag& tag = kTags[static_cast<std::size_t>(id)];
  if (napi_status status = napi_check_object_type_tag(env, self, &tag, &matches); status != napi_ok) {
    return std::unexpected(status_error(env, status, "type tag check failed"));
  }
  // napi_unwrap knows nothing of classes: a ScanCodes method called with an Endpoint as `this`
  // gets a box without error and is stopped only here.
  if (!matches) {
    return std::unexpected(
        JsError::with_code("InvalidArg", std::string("Value is not an instance of class `") + class_name(id) + "`"));
  }
  // Stored only after both checks, because `checked_box` hands the box out without looking at the
  // tag again. There is one slot per class, so calls alternating between two objects of a class
  // come here every time.
  if (checked != nullptr) {
    if (checked->object != nullptr) napi_delete_reference(env, checked->object);
    checked->object = nullptr;
    // A count of 0 makes the reference weak, so remembering an object does not keep it alive.
    if (napi_create_reference(env, self, 0, &checked->object) == napi_ok) {
      checked->box = static_cast<Wrapped*>(data);
    } else {
      checked->object = nullptr;
    }
  }
  return static_cast<Wrapped*>(data);
}

Js<void> wrap(napi_env env, napi_value object, ClassId id, std::unique_ptr<Wrapped> box) {
  if (napi_status status = napi_wrap(env, object, box.get(), finalize_box, nullptr, nullptr); status != napi_ok) {
    return std::unexpected(status_error(env, status, "Failed to wrap native object"));
  }
  // From here the finalizer owns the box. The release must come before tagging: if tagging failed
  // with the box still held here, it would be deleted now and again when the object is collected.
  box.release();
  const napi_type_tag& tag = kTags[static_cast<std::size_t>(id)];
  if (napi_status status = napi_type_tag_object(env, object, &tag); status != napi_ok) {
    return std::unexpected(status_error(env, status, "Failed to tag object with class identity"));
  }
  return {};
}

Js<napi_value> new_instance(napi_env env, ClassId id, napi_value constructor, std::unique_ptr<Wrapped> box) {
  if (constructor == nullptr) {
    EnvData* data = env_data(env);
    napi_ref ref = data ? data->constructors[static_cast<std::size_t>(id)] : nullptr;
    // A reference whose target was collected reads as null with napi_ok, hence the extra test of
    // `constructor` itself.
    if (ref == nullptr || napi_get_reference_value(env, ref, &constructor) != napi_ok || constructor == nullptr) {
      return std::unexpected(JsError::with_code(
          "InvalidArg", std::string("Failed to get constructor of class `") + class_name(id) + "` while converting the value"));
    }
  }
  napi_value instance = nullptr;
  // `no_constructor` runs inside napi_new_instance and reads this flag. It is cleared before the
  // status is looked at, so a failed construction cannot leave it set and let a later `new` from
  // JavaScript through.
  constructing = true;
  napi_status status = napi_new_instance(env, constructor, 0, nullptr, &instance);
  constructing = false;
  if (status != napi_ok) return std::unexpected(status_error(env, status, "Failed to create instance"));
  if (auto wrapped = wrap(env, instance, id, std::move(box)); !wrapped) return std::unexpected(std::move(wrapped.error()));
  return instance;
}

napi_property_descriptor method_property(const char* name, napi_callback callback) {
  constexpr auto kMethod = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  return {name, nullptr, callback, nullptr, nullptr, nullptr, kMethod, nullptr};
}

napi_property_descriptor static_property(const char* name, napi_callback callback) {
  return {name, nullptr, callback, nullptr, nullptr, nullptr, napi_static, nullptr};
}

Js<napi_value> define_class(napi_env env, const char* name, napi_callback constructor,
                            const std::vector<napi_property_descriptor>& properties) {
  // Instance members go onto the prototype as plain properties: members defined with the class get
  // a receiver check of the engine ("Illegal invocation") that would pre-empt the module's own
  // unwrap and type-tag checks and their texts.
  // Every callback gets the environment's data as its data pointer: reading it comes with the call
  // information, where napi_get_instance_data would be one more call per method call.
  EnvData* data = env_data(env);
  std::vector<napi_property_descriptor> statics;
  std::vector<napi_property_descriptor> members;
  // Works on copies, so the caller's list keeps its null data pointers. Three methods and one
  // static property give three entries in `members` and one in `statics`.
  for (auto p : properties) {
    p.data = data;
    ((p.attributes & napi_static) ? statics : members).push_back(p);
  }
  napi_value cls = nullptr;
  if (napi_status status = napi_define_class(env, name, NAPI_AUTO_LENGTH, constructor, data, statics.size(),
                                             statics.data(), &cls);
      status != napi_ok) {
    return std::unexpected(status_error(env, status, std::string("Failed to define class `") + name + "`"));
  }
  napi_value prototype = nullptr;
  if (napi_status status = napi_get_named_property(env, cls, "prototype", &prototype); status != napi_ok) {
    return std::unexpected(status_error(env, status, std::string("Failed to define class `") + name + "`"));
  }
  if (napi_status status = napi_define_properties(env, prototype, members.size(), members.data()); status != napi_ok) {
    return std::unexpected(status_error(env, status, std::string("Failed to define class `") + name + "`"));
  }
  return cls;
}

napi_value no_constructor(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  std::size_t argc = 0;
  if (napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr) != napi_ok) return nullptr;
  // During `new_instance` the bare object is let through and gets its box right after; any other
  // `new` ends in the error below.
  if (constructing) return self;
  throw_error(env, JsError::without_code("Class contains no `constructor`, can not new it!"));
  return nullptr;
}

}  // namespace tovanik::transport::node
