// What a side presents in an admission: an Offer (one machine's keys and name) or a Grant (a
// long-term identity and the machines that belong to it).
//
// Plain values that hold whatever bytes and texts they were given; lengths, points and text limits
// are enforced only where a presentation is encoded or decoded (wire_presentation_check.h).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "transport/core/admission/bytes.h"

namespace tovanik::transport::admission {

struct NodeKeys {
  Bytes long_term_key;  // uncompressed P-256 point, 65 bytes, first byte 0x04
  Bytes transport_key;  // Ed25519 public key, 32 bytes
  bool operator==(const NodeKeys&) const = default;
};

struct Machine {
  NodeKeys keys;
  std::vector<std::string> relay_urls;  // held as texts, never parsed here
  std::string name;                     // as shown to people; may be empty
  bool operator==(const Machine&) const = default;
};

struct Offer {
  NodeKeys keys;
  std::string name;
  bool operator==(const Offer&) const = default;
};

struct Grant {
  Bytes long_term_key;
  std::vector<Machine> machines;
  bool operator==(const Grant&) const = default;
};

using Presentation = std::variant<Offer, Grant>;

// The kind number written on the wire and into transcripts.
inline constexpr std::uint8_t kOfferKind = 1;
inline constexpr std::uint8_t kGrantKind = 2;

inline std::uint8_t kind_number(const Presentation& presentation) {
  return std::holds_alternative<Offer>(presentation) ? kOfferKind : kGrantKind;
}

// The key that verifies this side's transcript signature: the offer's own long-term key, or the
// grant's long-term key (not those of its machines).
inline const Bytes& long_term_key(const Presentation& presentation) {
  if (const auto* offer = std::get_if<Offer>(&presentation)) return offer->keys.long_term_key;
  return std::get<Grant>(presentation).long_term_key;
}

}  // namespace tovanik::transport::admission
