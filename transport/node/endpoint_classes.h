// The endpoint classes `Endpoint` and `LoopbackProxy` over the transport endpoint and its loopback
// proxies: Promise-returning methods run as coroutines on the process run time, the others on the
// JavaScript thread; transport errors reach JavaScript as "GenericFailure" with their texts.
#pragma once

#include <node_api.h>

#include "transport/core/endpoint/transport_error.h"
#include "transport/node/js_error.h"

namespace tovanik::transport::node {

// Code "GenericFailure", the transport error's text.
JsError failed(const endpoint::TransportError& error);

// Defines the two classes; gives their constructors in the order Endpoint, LoopbackProxy.
Js<void> define_endpoint_classes(napi_env env, napi_value (&constructors)[2]);

}  // namespace tovanik::transport::node
