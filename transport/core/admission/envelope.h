// The Envelope: the outer message of everything two devices send each other during an admission.
//
//   Envelope { 1 version: uint32 (always 1); 2 flow: uint32; oneof body 3..10 }
//
// The machines send only Initiate, Response, Sealed and Cancel; Start, Accept, Key and Mac decode
// like any body and are refused by the receiving machine as unexpected.
#pragma once

#include <cstdint>
#include <expected>
#include <variant>

#include "transport/core/admission/bytes.h"
#include "transport/core/admission/refusal.h"

namespace tovanik::transport::admission::wire {

struct Initiate {  // 3: the scanning side's first channel message
  Bytes message;
  bool operator==(const Initiate&) const = default;
};
struct Response {  // 4: the showing side's channel response
  Bytes message;
  bool operator==(const Response&) const = default;
};
struct Sealed {  // 5: a Signed message sealed by the channel
  Bytes ciphertext;
  bool operator==(const Sealed&) const = default;
};
struct Start {  // 6
  Bytes transaction_id;
  std::int32_t starter = 0;
  bool operator==(const Start&) const = default;
};
struct Accept {  // 7
  Bytes commitment;
  bool operator==(const Accept&) const = default;
};
struct Key {  // 8
  Bytes key;
  bool operator==(const Key&) const = default;
};
struct Mac {  // 9
  Bytes sealed;
  Bytes mac;
  bool operator==(const Mac&) const = default;
};
struct Cancel {  // 10: the sender ended the exchange; `code` stands for an AdmissionCancelReason
  std::int32_t code = 0;
  bool operator==(const Cancel&) const = default;
};

// Alternatives in field-number order: field number = index + 3.
using Body = std::variant<Initiate, Response, Sealed, Start, Accept, Key, Mac, Cancel>;

// The encoded Envelope with version 1, the flow and the body. Cannot fail.
Bytes encode(std::uint32_t flow, const Body& body);

// Decodes an envelope received for an exchange of `expected_flow`. In this order: more than
// 1048576 bytes is Malformed; a decode error is Malformed; a version other than 1 (absent reads as
// 0) is UnsupportedVersion; another flow is OtherFlow; no body is Malformed.
std::expected<Body, AdmissionRefusal> decode(ByteView bytes, std::uint32_t expected_flow);

}  // namespace tovanik::transport::admission::wire
