// The admission classes `ScanCodes`, `ScanShower` and `ScanScanner`: synchronous methods over the
// admission machines, each call under its machine's own lock. Defined on an environment's exports.
#pragma once

#include <node_api.h>

#include "transport/node/js_error.h"

namespace tovanik::transport::node {

// Defines the three classes; gives their constructors in the order ScanCodes, ScanShower, ScanScanner.
Js<void> define_admission_classes(napi_env env, napi_value (&constructors)[3]);

}  // namespace tovanik::transport::node
