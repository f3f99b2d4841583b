/*
 * Moves values between JavaScript and C++, turning a failed Node-API status into a `Js` error at
 * the call where it occurs. Readers check the type first and then copy the content out, so their
 * results do not depend on the JavaScript value afterwards. `ObjectReader` fetches fields one by
 * one and leaves their conversion to the readers, while `decorate` adds the place of a failure to
 * its message. Writers go through `checked` or build arrays and objects step by step, giving up at
 * the first failure.
 */
#include "transport/node/convert.h"

#include <charconv>
#include <cmath>

namespace tovanik::transport::node {

namespace {

std::string number_text(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

// The received value in a few words: "null", "number `1`", "boolean `true`", "array", "object", ...
std::string describe(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  // Describing happens while another failure is being reported, so a failure here only makes the
  // wording vaguer.
  if (napi_typeof(env, value, &type) != napi_ok) return "a value";
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: {
      bool b = false;
      napi_get_value_bool(env, value, &b);
      return b ? "boolean `true`" : "boolean `false`";
    }
    case napi_number: {
      double d = 0;
      napi_get_value_double(env, value, &d);
      return "number `" + number_text(d) + "`";
    }
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
    case napi_object: {
      // napi_typeof reports arrays as plain objects, so telling them apart takes a second call.
      bool array = false;
      napi_is_array(env, value, &array);
      return array ? "array" : "object";
    }
  }
  return "a value";
}

// The original status is kept while `describe` makes calls of its own. The number 1 in place of a
// string gives "invalid type: number `1`, expected a string".
JsError type_error(napi_env env, napi_status status, napi_value value, const char* expected) {
  return status_error(env, status, "invalid type: " + describe(env, value) + ", expected " + expected);
}

}  // namespace

Js<std::string> to_text(napi_env env, napi_value value) {
  std::size_t length = 0;
  // Without a buffer the call only measures: the length is in UTF-8 bytes and leaves out the
  // terminating null, so "é" gives 2.
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return std::unexpected(type_error(env, status, value, "a string"));
  std::string text(length, '\0');
  // The size passed has to include the terminating null, or the last byte would be cut off. That
  // null lands on the string's own terminator, just past its `length` bytes.
  status = napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
  if (status != napi_ok) return std::unexpected(type_error(env, status, value, "a string"));
  text.resize(length);
  return text;
}

Js<std::vector<std::string>> to_texts(napi_env env, napi_value value) {
  std::uint32_t length = 0;
  if (napi_status status = napi_get_array_length(env, value, &length); status != napi_ok) {
    return std::unexpected(status_error(env, status, "Failed to get Array length"));
  }
  std::vector<std::string> texts;
  texts.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (napi_status status = napi_get_element(env, value, i, &element); status != napi_ok) {
      return std::unexpected(status_error(env, status, "Failed to get element with index `" + std::to_string(i) + "`."));
    }
    // One element that is not a string fails the whole list; a hole in the array reads as
    // undefined and fails the same way.
    auto text = to_text(env, element);
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

Js<std::vector<std::uint8_t>> to_bytes(napi_env env, napi_value value) {
  // The reference keeps the bytes' owner alive while they are read; the host refuses one for a
  // primitive, which is how a string in a Buffer's place is told apart.
  napi_ref ref = nullptr;
  if (napi_status status = napi_create_reference(env, value, 1, &ref); status != napi_ok) {
    return std::unexpected(status_error(env, status, "Failed to create reference from Buffer"));
  }
  void* data = nullptr;
  std::size_t length = 0;
  napi_status status = napi_get_buffer_info(env, value, &data, &length);
  // Filled in either branch and returned at the end, so the reference is deleted whether or not
  // the bytes could be read.
  Js<std::vector<std::uint8_t>> bytes;
  if (status != napi_ok) {
    bytes = std::unexpected(status_error(env, status, "Failed to get Buffer pointer and length"));
  } else {
    const auto* begin = static_cast<const std::uint8_t*>(data);
    bytes = std::vector<std::uint8_t>(begin, begin + length);
  }
  napi_delete_reference(env, ref);
  return bytes;
}

Js<bool> to_bool(napi_env env, napi_value value) {
  bool result = false;
  // Takes real booleans only, with no truthiness: 1 or "true" is a type error.
  if (napi_status status = napi_get_value_bool(env, value, &result); status != napi_ok) {
    return std::unexpected(type_error(env, status, value, "a boolean"));
  }
  return result;
}

Js<std::uint16_t> to_port(napi_env env, napi_value value) {
  std::uint32_t number = 0;
  // The conversion drops fractions and wraps negatives: 80.9 becomes 80, and -1 becomes
  // 4294967295, which the range check below refuses.
  if (napi_status status = napi_get_value_uint32(env, value, &number); status != napi_ok) {
    return std::unexpected(type_error(env, status, value, "u16"));
  }
  if (number > 0xffff) {
    return std::unexpected(JsError::with_code(
        "GenericFailure", "the u32 value " + std::to_string(number) + " does not fit into u16"));
  }
  return static_cast<std::uint16_t>(number);
}

// Checks the type alone: NaN and -5 succeed here, so the result has to pass through `time_of`
// before it is used as a time.
Js<double> to_time(napi_env env, napi_value value) {
  double number = 0;
  if (napi_status status = napi_get_value_double(env, value, &number); status != napi_ok) {
    return std::unexpected(type_error(env, status, value, "a number of milliseconds"));
  }
  return number;
}

std::optional<std::uint64_t> time_of(double value) {
  // Written as a negated range because NaN fails both comparisons and is refused with the rest.
  // The test must precede the cast, which is undefined for a double outside the target's range.
  // 1500.7 gives 1500, but -0.5 gives none although it would truncate to 0.
  if (!(value >= 0.0 && value <= 9007199254740991.0)) return std::nullopt;
  return static_cast<std::uint64_t>(std::trunc(value));
}

JsError decorate(JsError error, const char* object, const char* field) {
  // A pending error stands for an exception the engine already holds, so there is no message here
  // to extend.
  if (error.pending) return error;
  error.message += " on ";
  error.message += object;
  error.message += '.';
  error.message += field;
  return error;
}

JsError missing_field(const char* field) {
  return JsError::with_code("InvalidArg", std::string("Missing field `") + field + "`");
}

Js<ObjectReader> ObjectReader::open(napi_env env, napi_value value, const char* object) {
  napi_valuetype type = napi_undefined;
  if (napi_status status = napi_typeof(env, value, &type); status != napi_ok) {
    return std::unexpected(status_error(env, status, "Failed to get property"));
  }
  // Tested up front so that both values give this fixed code and text before any field is read.
  // The reader keeps `object` as a bare pointer, so that name must outlive it.
  if (type == napi_undefined || type == napi_null) {
    return std::unexpected(JsError::with_code("ObjectExpected", "Failed to get property"));
  }
  return ObjectReader(env, value, object);
}

Js<std::optional<napi_value>> ObjectReader::get(const char* field) const {
  napi_value value = nullptr;
  // Reading a field can run a getter, so it may fail with an exception of the script, and a second
  // read may give another value.
  if (napi_status status = napi_get_named_property(env_, value_, field, &value); status != napi_ok) {
    return std::unexpected(status_error(env_, status, "Failed to get property"));
  }
  napi_valuetype type = napi_undefined;
  if (napi_status status = napi_typeof(env_, value, &type); status != napi_ok) {
    return std::unexpected(status_error(env_, status, "Failed to get property"));
  }
  // Only undefined counts as absent. A field set to null is returned as a value, and its converter
  // decides about it.
  if (type == napi_undefined) return std::optional<napi_value>();
  return std::optional<napi_value>(value);
}

namespace {

// `make(&value)` is one Node-API call that makes a value.
template <class Make>
Js<napi_value> checked(napi_env env, Make make, const char* message) {
  // `make` runs before this returns, so the callers' lambdas can capture their locals by
  // reference.
  napi_value value = nullptr;
  if (napi_status status = make(&value); status != napi_ok) return std::unexpected(status_error(env, status, message));
  return value;
}

}  // namespace

Js<napi_value> make_undefined(napi_env env) {
  return checked(env, [&](napi_value* value) { return napi_get_undefined(env, value); }, "Failed to get undefined");
}

Js<napi_value> make_null(napi_env env) {
  return checked(env, [&](napi_value* value) { return napi_get_null(env, value); }, "Failed to get null");
}

Js<napi_value> make_text(napi_env env, std::string_view text) {
  // The size is passed along, so the text needs no terminating null and may contain null
  // characters.
  return checked(env, [&](napi_value* value) { return napi_create_string_utf8(env, text.data(), text.size(), value); },
                 "Failed to create string");
}

Js<napi_value> make_bool(napi_env env, bool flag) {
  return checked(env, [&](napi_value* value) { return napi_get_boolean(env, flag, value); }, "Failed to get boolean");
}

Js<napi_value> make_buffer(napi_env env, const std::vector<std::uint8_t>& bytes) {
  return checked(
      env, [&](napi_value* value) { return napi_create_buffer_copy(env, bytes.size(), bytes.data(), nullptr, value); },
      "Failed to create Buffer");
}

// The elements are holes until `set_element` fills them; `make_array` returns the array only once
// each index is set.
Js<napi_value> new_array(napi_env env, std::size_t length) {
  return checked(env, [&](napi_value* array) { return napi_create_array_with_length(env, length, array); },
                 "Failed to create array");
}

Js<void> set_element(napi_env env, napi_value array, std::size_t index, napi_value value) {
  // Node-API indexes are 32 bits wide, so `index` must be below 2^32.
  if (napi_status status = napi_set_element(env, array, static_cast<std::uint32_t>(index), value); status != napi_ok) {
    return std::unexpected(status_error(env, status, "Failed to set element with index `" + std::to_string(index) + "`."));
  }
  return {};
}

Js<napi_value> make_texts(napi_env env, const std::vector<std::string>& texts) {
  return make_array(env, texts.size(), [&](std::size_t i) { return make_text(env, texts[i]); });
}

Js<napi_value> make_object(napi_env env, const std::vector<Property>& properties) {
  napi_value object = nullptr;
  if (napi_status status = napi_create_object(env, &object); status != napi_ok) {
    return std::unexpected(status_error(env, status, "Failed to create object"));
  }
  std::vector<napi_property_descriptor> descriptors;
  descriptors.reserve(properties.size());
  for (const auto& [name, value] : properties) {
    // Method, getter and setter stay null, which makes this a plain data property. The descriptor
    // borrows the name, so it must stay valid until napi_define_properties returns.
    descriptors.push_back({name, nullptr, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr});
  }
  if (napi_status status = napi_define_properties(env, object, descriptors.size(), descriptors.data());
      status != napi_ok) {
    return std::unexpected(status_error(env, status, "Failed to define properties"));
  }
  return object;
}

Js<void> set_property(napi_env env, napi_value object, const char* name, napi_value value) {
  // This is an ordinary assignment: a new name comes after the properties already there, and an
  // existing one gets its value replaced.
  if (napi_status status = napi_set_named_property(env, object, name, value); status != napi_ok) {
    return std::unexpected(status_error(env, status, "Failed to set property"));
  }
  return {};
}

}  // namespace tovanik::transport::node
