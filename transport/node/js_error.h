// JsError: a failure on its way to JavaScript, and how it is thrown or turned into a rejection.
//
// - A failure has a code (a Node-API status name, or one of the module's own code words) and a
//   message; `has_code` false makes an Error without a `code` property. `pending` means that a
//   JavaScript exception is already pending (a getter threw, the host failed): nothing more is thrown.
// - The JavaScript form is a plain Error made by napi_create_error: `message`, and `code` as an own
//   property.
// - `invalid` and `refused` are the admission mappings (bad time in the five methods that can also
//   be refused; the machines' caller errors); `failed` of transport errors lives with the endpoint.
// Functions taking napi_env run on that environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <expected>
#include <string>

#include "transport/core/admission/admission_error.h"

namespace tovanik::transport::node {

struct JsError {
  std::string code;
  std::string message;
  bool has_code = true;
  bool pending = false;

  static JsError with_code(std::string code, std::string message) { return {std::move(code), std::move(message)}; }
  static JsError without_code(std::string message) { return {{}, std::move(message), false}; }
  static JsError pending_exception() { return {"PendingException", {}, true, true}; }
};

template <class T>
using Js = std::expected<T, JsError>;

// "Ok", "InvalidArg", ... by Node-API status number; "Unknown" outside the table.
const char* status_name(napi_status status);

// The failure of a Node-API call: a pending exception when one is pending (or the status says so),
// otherwise the status name as code with `message`.
JsError status_error(napi_env env, napi_status status, std::string message);

// Throws the failure unless an exception is already pending.
void throw_error(napi_env env, const JsError& error);

// The Error value of a failure, for a rejection; null when the host cannot make it.
napi_value error_value(napi_env env, const JsError& error);

// Code "InvalidArgument", same message.
JsError invalid(JsError error);

// The admission machines' caller errors.
JsError refused(const admission::AdmissionError& error);

}  // namespace tovanik::transport::node
