// Registration of the module in one host environment: the classes and the two constants on the
// exports, the kept constructors, the shared run time and the environment's clean-up hook.
#include <node_api.h>

#include <napi.h>

#include <mutex>
#include <string>
#include <utility>

#include "transport/core/admission/scan_shower.h"
#include "transport/node/admission_classes.h"
#include "transport/node/classes.h"
#include "transport/node/endpoint_classes.h"
#include "transport/node/js_error.h"
#include "transport/node/promises.h"
#include "transport/node/runtime.h"

namespace tovanik::transport::node {

namespace {

// Registrations run one at a time, so a second environment waits for the first to finish.
std::mutex registration_mutex;

// Run by the host for the instance data, which it owns once napi_set_instance_data has succeeded.
void finalize_env_data(napi_env, void* data, void*) { delete static_cast<EnvData*>(data); }

struct Teardown {
  // A reference of its own, so teardown can close Promises whether or not the host has already
  // freed the EnvData.
  std::shared_ptr<Promises> promises;
};

void teardown(Teardown* state) {
  // Closing comes first: finished outcomes are dropped and later ones refused before `leave`,
  // which pairs with the `enter` in register_module.
  state->promises->close();
  RunTime::process().leave();
  delete state;
}

Js<void> set_export(napi_env env, napi_value exports, const char* name, napi_value value) {
  if (napi_status status = napi_set_named_property(env, exports, name, value); status != napi_ok) {
    return std::unexpected(status_error(env, status, std::string("Failed to set export `") + name + "`"));
  }
  return {};
}

Js<void> keep_constructor(napi_env env, EnvData& data, ClassId id, napi_value constructor) {
  napi_ref& ref = data.constructors[static_cast<std::size_t>(id)];
  // A count of 1 makes the reference strong, so the constructor stays alive even if JavaScript
  // drops the export.
  if (napi_status status = napi_create_reference(env, constructor, 1, &ref); status != napi_ok) {
    return std::unexpected(status_error(env, status, "Failed to create reference to a class constructor"));
  }
  return {};
}

Js<void> register_module(napi_env env, napi_value exports) {
  auto* data = new EnvData;
  if (napi_status status = napi_set_instance_data(env, data, finalize_env_data, nullptr); status != napi_ok) {
    // Only this path deletes by hand: after success the finalizer does it, and the later error
    // returns must leave `data` alone.
    delete data;
    return std::unexpected(status_error(env, status, "Failed to set instance data"));
  }
  data->compare_handles = probe_handles(env);

  // Positions are fixed by the define function: 0 is Endpoint and 1 is LoopbackProxy.
  napi_value endpoint[2];
  if (auto defined = define_endpoint_classes(env, endpoint); !defined) return defined;
  napi_value admission[3];
  if (auto defined = define_admission_classes(env, admission); !defined) return defined;
  const std::pair<ClassId, napi_value> classes[] = {
      {ClassId::Endpoint, endpoint[0]},
      {ClassId::LoopbackProxy, endpoint[1]},
      {ClassId::ScanCodes, admission[0]},
      {ClassId::ScanShower, admission[1]},
      {ClassId::ScanScanner, admission[2]},
  };
  // All constructors are kept before the first export is set, so a failed reference leaves the
  // exports untouched.
  for (const auto& [id, constructor] : classes) {
    if (auto kept = keep_constructor(env, *data, id, constructor); !kept) return kept;
  }
  for (const auto& [id, constructor] : classes) {
    if (auto set = set_export(env, exports, class_name(id), constructor); !set) return set;
  }
  const std::pair<const char*, std::uint64_t> constants[] = {
      {"SCAN_CODE_LIFE_MS", admission::scan::kCodeLifeMs},
      {"SCAN_CHECK_LIFE_MS", admission::scan::kCheckLifeMs},
  };
  for (const auto& [name, number] : constants) {
    napi_value value = nullptr;
    // The constant must fit in 32 bits; a value above 4294967295 would lose its upper bits in the
    // cast.
    if (napi_status status = napi_create_uint32(env, static_cast<std::uint32_t>(number), &value); status != napi_ok) {
      return std::unexpected(status_error(env, status, "Failed to create a constant"));
    }
    if (auto set = set_export(env, exports, name, value); !set) return set;
  }

  // The thread-safe function is made before the hook is added, so that the hook (run in reverse
  // order of adding) closes hand-over before the host tears the function down.
  auto promises = Promises::create(env);
  if (!promises) return std::unexpected(promises.error());
  data->promises = *promises;
  // Entered only after Promises exists, so the error returns above have no `leave` to make; from
  // here on teardown must run exactly once.
  RunTime::process().enter();
  auto* state = new Teardown{*promises};
  auto hook = Napi::Env(env).AddCleanupHook(teardown, state);
  if (hook.IsEmpty()) {
    // No hook will run, so its work is done here. The exports are already set, and a
    // Promise-returning method called through them is then refused with "Closing".
    teardown(state);
    return std::unexpected(JsError::with_code("GenericFailure", "Failed to add env cleanup hook"));
  }
  return {};
}

}  // namespace

}  // namespace tovanik::transport::node

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace tovanik::transport::node;
  std::lock_guard<std::mutex> lock(registration_mutex);
  if (auto registered = register_module(env, exports); !registered) {
    // The failure becomes a JavaScript exception in the code that loads the module, and the null
    // return carries no exports.
    throw_error(env, registered.error());
    return nullptr;
  }
  return exports;
}
