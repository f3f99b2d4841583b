// The encoded form of a Presentation, message by message.
//
//   WirePresentation { oneof kind { 1 offer: WireOffer; 2 grant: WireGrant } }
//   WireOffer        { 1 keys: WireKeys; 2 name: string }
//   WireGrant        { 1 long_term_key: bytes; 2 machines: repeated WireMachine }
//   WireMachine      { 1 keys: WireKeys; 2 relay_urls: repeated string; 3 name: string }
//   WireKeys         { 1 long_term_key: bytes; 2 transport_key: bytes }
//
// The encoder always writes `keys` (possibly as an empty message); other fields follow the proto3
// default rule. These are raw codecs: limits and key checks live in wire_presentation_check.h.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "transport/core/admission/bytes.h"
#include "transport/core/admission/presentation_error.h"

namespace tovanik::transport::admission::wire {

struct WireKeys {
  Bytes long_term_key;
  Bytes transport_key;
};

struct WireOffer {
  std::optional<WireKeys> keys;
  std::string name;
};

struct WireMachine {
  std::optional<WireKeys> keys;
  // The decoder keeps only the first relay URLs beyond which a machine is refused anyway, but counts
  // them all, so that a hostile megabyte of empty entries cannot cost tens of megabytes of memory.
  std::vector<std::string> relay_urls;
  std::size_t relay_url_count = 0;
  std::string name;
};

struct WireGrant {
  Bytes long_term_key;
  // As with relay URLs: machines past the limit are decoded (so their errors count) and counted,
  // not kept.
  std::vector<WireMachine> machines;
  std::size_t machine_count = 0;
};

struct WirePresentation {
  std::variant<std::monostate, WireOffer, WireGrant> kind;
};

Bytes encode_wire_presentation(const WirePresentation& presentation);

// A decode error is of kind Decode with the decoder's own text.
std::expected<WirePresentation, PresentationError> decode_wire_presentation(ByteView bytes);

}  // namespace tovanik::transport::admission::wire
