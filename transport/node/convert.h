// Conversions between JavaScript values and native values, with the binding's fixed failure texts.
//
// Reading (arguments):
// - text: a string; bytes: anything Node-API takes as a Buffer (a Buffer, any typed array or a
//   DataView), copied; a primitive fails "Failed to create reference from Buffer", another object
//   "Failed to get Buffer pointer and length", each with the failed call's status as code.
// - list of texts: an array of strings, elements read 0..length-1.
// - boolean; port: a number by the unsigned 32-bit conversion, then at most 65535.
// - time: a number (else "NumberExpected"); its range is checked later by `time_of`.
// - objects through `ObjectReader`: fields by name, "Missing field `f`" for an undefined field, a
//   field's failure decorated " on Object.f" (decorations pile up innermost first).
// Writing (results): strings, numbers, Buffers (copies), arrays and plain objects whose properties
// are writable, enumerable and configurable in the order given.
// Every function runs on the environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/node/js_error.h"

namespace tovanik::transport::node {

Js<std::string> to_text(napi_env env, napi_value value);
Js<std::vector<std::string>> to_texts(napi_env env, napi_value value);
Js<std::vector<std::uint8_t>> to_bytes(napi_env env, napi_value value);
Js<bool> to_bool(napi_env env, napi_value value);
Js<std::uint16_t> to_port(napi_env env, napi_value value);
Js<double> to_time(napi_env env, napi_value value);

// A whole number of milliseconds from 0 to 2^53 - 1, the fraction cut off; none for NaN, infinities,
// negatives and larger values.
std::optional<std::uint64_t> time_of(double value);
// The message of a refused time.
inline constexpr std::string_view kTimeMessage = "a time is a whole number of milliseconds from 0";

// "{message} on {object}.{field}", keeping the code.
JsError decorate(JsError error, const char* object, const char* field);
JsError missing_field(const char* field);

// Reads the fields of one object argument. `open` refuses undefined and null ("Failed to get
// property", "ObjectExpected"); any other value is read by name (a number or a string has only
// missing fields).
class ObjectReader {
 public:
  static Js<ObjectReader> open(napi_env env, napi_value value, const char* object);

  // The field's value; none when it is undefined.
  Js<std::optional<napi_value>> get(const char* field) const;

  // A required field converted by `convert(env, value)`; missing and decorated failures as above.
  template <class Convert>
  auto required(const char* field, Convert convert) const -> decltype(convert(napi_env{}, napi_value{})) {
    auto value = get(field);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(missing_field(field));
    auto converted = convert(env_, **value);
    if (!converted) return std::unexpected(decorate(std::move(converted.error()), object_, field));
    return converted;
  }

  napi_env env() const { return env_; }

 private:
  ObjectReader(napi_env env, napi_value value, const char* object) : env_(env), value_(value), object_(object) {}
  napi_env env_;
  napi_value value_;
  const char* object_;
};

Js<napi_value> make_undefined(napi_env env);
Js<napi_value> make_null(napi_env env);
Js<napi_value> make_text(napi_env env, std::string_view text);
// A whole number (a time, a port, a count) as a JavaScript number: up to 2^31 - 1 made from an
// integer, which the engine keeps as a small integer without a floating-point round trip; above,
// from its double (exact up to 2^53). Node-API status as the result.
[[gnu::always_inline]] inline napi_status create_whole(napi_env env, std::uint64_t number, napi_value* value) {
  if (number <= 0x7fffffffU) return napi_create_int32(env, static_cast<std::int32_t>(number), value);
  return napi_create_double(env, static_cast<double>(number), value);
}

[[gnu::always_inline]] inline Js<napi_value> make_whole(napi_env env, std::uint64_t number) {
  napi_value value = nullptr;
  if (napi_status status = create_whole(env, number, &value); status != napi_ok) [[unlikely]] {
    return std::unexpected(status_error(env, status, "Failed to create number"));
  }
  return value;
}

Js<napi_value> make_bool(napi_env env, bool value);
Js<napi_value> make_buffer(napi_env env, const std::vector<std::uint8_t>& bytes);
Js<napi_value> make_texts(napi_env env, const std::vector<std::string>& texts);
// An array of `count` elements, element i made by `make(i)`.
template <class Make>
Js<napi_value> make_array(napi_env env, std::size_t count, Make make);
using Property = std::pair<const char*, napi_value>;
Js<napi_value> make_object(napi_env env, const std::vector<Property>& properties);
// Sets one more property (writable, enumerable, configurable) on an object made here.
Js<void> set_property(napi_env env, napi_value object, const char* name, napi_value value);

Js<void> set_element(napi_env env, napi_value array, std::size_t index, napi_value value);
Js<napi_value> new_array(napi_env env, std::size_t length);

template <class Make>
Js<napi_value> make_array(napi_env env, std::size_t count, Make make) {
  auto array = new_array(env, count);
  if (!array) return array;
  for (std::size_t i = 0; i < count; ++i) {
    Js<napi_value> element = make(i);
    if (!element) return element;
    if (auto set = set_element(env, *array, i, *element); !set) return std::unexpected(std::move(set.error()));
  }
  return array;
}

}  // namespace tovanik::transport::node
