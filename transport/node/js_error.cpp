/*
 * Builds failures and carries them to JavaScript: Node-API statuses and admission errors become a
 * JsError, which throw_error throws and error_value turns into an Error object for a rejection. An
 * exception that is already pending takes precedence: status_error then drops its own message, and
 * throw_error does nothing.
 */
#include "transport/node/js_error.h"

#include <array>
#include <string>

#include "transport/node/admission_objects.h"

namespace tovanik::transport::node {

namespace {

// The position is the napi_status number, so the entries must stay in that order:
// napi_generic_failure is 9 and gives "GenericFailure".
constexpr std::array<const char*, 23> kStatusNames = {
    "Ok",           "InvalidArg",          "ObjectExpected",        "StringExpected",
    "NameExpected", "FunctionExpected",    "NumberExpected",        "BooleanExpected",
    "ArrayExpected", "GenericFailure",     "PendingException",      "Cancelled",
    "EscapeCalledTwice", "HandleScopeMismatch", "CallbackScopeMismatch", "QueueFull",
    "Closing",      "BigintExpected",      "DateExpected",          "ArrayBufferExpected",
    "DetachableArraybufferExpected", "WouldDeadlock", "NoExternalBuffersAllowed",
};

bool exception_pending(napi_env env) {
  bool pending = false;
  // A failed query counts as pending, so callers raise no second error in an environment that
  // cannot answer.
  return napi_is_exception_pending(env, &pending) != napi_ok || pending;
}

}  // namespace

const char* status_name(napi_status status) {
  const auto index = static_cast<std::size_t>(status);
  return index < kStatusNames.size() ? kStatusNames[index] : "Unknown";
}

JsError status_error(napi_env env, napi_status status, std::string message) {
  if (status == napi_pending_exception || exception_pending(env)) return JsError::pending_exception();
  return JsError::with_code(status_name(status), std::move(message));
}

napi_value error_value(napi_env env, const JsError& error) {
  napi_value message = nullptr;
  if (napi_create_string_utf8(env, error.message.data(), error.message.size(), &message) != napi_ok) return nullptr;
  napi_value code = nullptr;
  // Without a code, `code` stays null, and napi_create_error then makes an Error with no `code`
  // property.
  if (error.has_code && napi_create_string_utf8(env, error.code.data(), error.code.size(), &code) != napi_ok) {
    return nullptr;
  }
  napi_value value = nullptr;
  if (napi_create_error(env, code, message, &value) != napi_ok) return nullptr;
  return value;
}

void throw_error(napi_env env, const JsError& error) {
  if (error.pending || exception_pending(env)) return;
  if (napi_value value = error_value(env, error)) napi_throw(env, value);
}

JsError invalid(JsError error) {
  // with_code would clear the pending flag, so a pending failure passes through unchanged.
  if (error.pending) return error;
  return JsError::with_code("InvalidArgument", std::move(error.message));
}

JsError refused(const admission::AdmissionError& error) {
  using Kind = admission::AdmissionError::Kind;
  switch (error.kind()) {
    case Kind::InvalidPresentation:
      return JsError::with_code(error.name(), error.check_message());
    case Kind::Unreadable:
      return JsError::with_code(error.name(), refusal_word(error.refusal().kind()));
    case Kind::Paused:
      // The message is just the number in decimal: a not_before() of 5000 gives "5000".
      return JsError::with_code(error.name(), std::to_string(error.not_before()));
    case Kind::NotACode:
      return JsError::with_code(error.name(), std::to_string(error.digits()));
    default:
      return JsError::with_code(error.name(), error.message());
  }
}

}  // namespace tovanik::transport::node
