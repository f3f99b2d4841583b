#include "transport/node/classes.h"

#include <string>

namespace tovanik::transport::node {

namespace {

constexpr std::array<const char*, kClassCount> kNames = {"Endpoint", "LoopbackProxy", "ScanCodes", "ScanShower",
                                                         "ScanScanner"};

constexpr std::array<napi_type_tag, kClassCount> kTags = {{
    {0x5f0e6c1a2b3d4e01ULL, 0x9a8b7c6d5e4f3a01ULL},
    {0x5f0e6c1a2b3d4e02ULL, 0x9a8b7c6d5e4f3a02ULL},
    {0x5f0e6c1a2b3d4e03ULL, 0x9a8b7c6d5e4f3a03ULL},
    {0x5f0e6c1a2b3d4e04ULL, 0x9a8b7c6d5e4f3a04ULL},
    {0x5f0e6c1a2b3d4e05ULL, 0x9a8b7c6d5e4f3a05ULL},
}};

// Set around napi_new_instance while the module makes an instance itself.
thread_local bool constructing = false;

void finalize_box(napi_env, void* data, void*) { delete static_cast<Wrapped*>(data); }

}  // namespace

const char* class_name(ClassId id) { return kNames[static_cast<std::size_t>(id)]; }

EnvData* env_data(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<EnvData*>(data);
}

Js<CallInfo> read_call(napi_env env, napi_callback_info info, std::size_t count) {
  CallInfo call;
  std::size_t argc = count;
  if (napi_status status = napi_get_cb_info(env, info, &argc, call.args.data(), &call.self, nullptr);
      status != napi_ok) {
    return std::unexpected(status_error(env, status, "Failed to initialize napi function call."));
  }
  // Node-API fills the missing ones with undefined already; the rest stay unread.
  return call;
}

Js<Wrapped*> unwrap(napi_env env, napi_value self, ClassId id) {
  EnvData* env_state = env_data(env);
  if (env_state != nullptr && env_state->last_object != nullptr && env_state->last_class == id) {
    napi_value last = nullptr;
    bool same = false;
    if (napi_get_reference_value(env, env_state->last_object, &last) == napi_ok && last != nullptr &&
        napi_strict_equals(env, last, self, &same) == napi_ok && same) {
      return env_state->last_box;
    }
  }
  void* data = nullptr;
  if (napi_unwrap(env, self, &data) != napi_ok || data == nullptr) {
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
  if (!matches) {
    return std::unexpected(
        JsError::with_code("InvalidArg", std::string("Value is not an instance of class `") + class_name(id) + "`"));
  }
  if (env_state != nullptr) {
    if (env_state->last_object != nullptr) napi_delete_reference(env, env_state->last_object);
    env_state->last_object = nullptr;
    if (napi_create_reference(env, self, 0, &env_state->last_object) == napi_ok) {
      env_state->last_class = id;
      env_state->last_box = static_cast<Wrapped*>(data);
    }
  }
  return static_cast<Wrapped*>(data);
}

Js<void> wrap(napi_env env, napi_value object, ClassId id, std::unique_ptr<Wrapped> box) {
  if (napi_status status = napi_wrap(env, object, box.get(), finalize_box, nullptr, nullptr); status != napi_ok) {
    return std::unexpected(status_error(env, status, "Failed to wrap native object"));
  }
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
    if (ref == nullptr || napi_get_reference_value(env, ref, &constructor) != napi_ok || constructor == nullptr) {
      return std::unexpected(JsError::with_code(
          "InvalidArg", std::string("Failed to get constructor of class `") + class_name(id) + "` while converting the value"));
    }
  }
  napi_value instance = nullptr;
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
  std::vector<napi_property_descriptor> statics;
  std::vector<napi_property_descriptor> members;
  for (const auto& p : properties) ((p.attributes & napi_static) ? statics : members).push_back(p);
  napi_value cls = nullptr;
  if (napi_status status = napi_define_class(env, name, NAPI_AUTO_LENGTH, constructor, nullptr, statics.size(),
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
  if (constructing) return self;
  throw_error(env, JsError::without_code("Class contains no `constructor`, can not new it!"));
  return nullptr;
}

}  // namespace tovanik::transport::node
