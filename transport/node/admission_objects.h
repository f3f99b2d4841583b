// The plain JavaScript objects of the admission exchange: `Presentation` (with `Offer`, `Grant`,
// `Machine`, `NodeKeys`) read from and written to JavaScript, and the admission step (`send`,
// `next`, an outcome) written to it. Reading checks JavaScript types only; key lengths and texts
// are the exchange's business. Functions taking napi_env run on its JavaScript thread.
#pragma once

#include <node_api.h>

#include "transport/core/admission/presentation.h"
#include "transport/core/admission/refusal.h"
#include "transport/core/admission/step.h"
#include "transport/node/js_error.h"

namespace tovanik::transport::node {

// "cancelled", "cancelled-by-peer", ... (also the messages of "Unreadable" errors).
const char* refusal_word(admission::RefusalKind kind);
// "user", "timeout", ...
const char* cancel_reason_word(admission::AdmissionCancelReason reason);

Js<admission::Presentation> read_presentation(napi_env env, napi_value value);
Js<napi_value> write_presentation(napi_env env, const admission::Presentation& presentation);
Js<napi_value> write_step(napi_env env, const admission::AdmissionStep& step);

}  // namespace tovanik::transport::node
