/*
 * Converts presentations between their domain types and encoded bytes, and lets through only those
 * that meet the limits and key rules. Both directions share one set of checks: encoding runs the
 * decoder over its own output, so a side cannot produce bytes that it would refuse to accept.
 * Cheap tests on sizes and counts come before the curve operations they guard, and the first error
 * is handed up unchanged.
 */
#include "transport/core/admission/wire_presentation_check.h"

#include <string>

#include "transport/core/admission/wire_limits.h"
#include "transport/core/crypto/ed25519_point.h"
#include "transport/core/crypto/p256_agreement.h"

namespace tovanik::transport::admission::wire {
namespace {

using Kind = PresentationError::Kind;

std::unexpected<PresentationError> failure(Kind kind, std::string message) {
  return presentation_failure(kind, std::move(message));
}

}  // namespace

WireKeys wire_keys(const NodeKeys& keys) { return WireKeys{keys.long_term_key, keys.transport_key}; }

std::expected<Bytes, PresentationError> encode_presentation(const Presentation& presentation) {
  WirePresentation wire;
  if (const auto* offer = std::get_if<Offer>(&presentation)) {
    wire.kind = WireOffer{wire_keys(offer->keys), offer->name};
  } else {
    // std::get throws if the variant holds anything but a Grant, so a further alternative in
    // Presentation would need its own branch here.
    const auto& grant = std::get<Grant>(presentation);
    WireGrant out;
    out.long_term_key = grant.long_term_key;
    // Does not reach the wire. A grant of 1025 machines is encoded in full, and the decoder's own
    // count then makes the check below fail with MachineCount.
    out.machine_count = grant.machines.size();
    for (const auto& machine : grant.machines) {
      out.machines.push_back(
          WireMachine{wire_keys(machine.keys), machine.relay_urls, machine.relay_urls.size(), machine.name});
    }
    wire.kind = std::move(out);
  }
  Bytes bytes = encode_wire_presentation(wire);
  // Just the error is used; the decoded copy is dropped. Checking the bytes and not the structure
  // means the size limit applies to the real encoding.
  if (auto checked = checked_presentation(bytes); !checked) return std::unexpected(std::move(checked.error()));
  return bytes;
}

std::expected<std::string, PresentationError> checked_text(std::string_view text) {
  // Counts bytes, not characters: 600 two-byte characters are 1200 bytes and are refused.
  if (text.size() > kMaxTextBytes)
    return failure(Kind::Text, "a text is at most " + std::to_string(kMaxTextBytes) + " bytes");
  return std::string(text);
}

std::expected<Bytes, PresentationError> checked_long_term_key(ByteView key) {
  // The order matters: the length test keeps key[0] from reading an empty view, and the key
  // agreement, the costly step, runs only on input of the right shape.
  if (key.size() != kLongTermKeyBytes || key[0] != 0x04 || !crypto::p256_agreement_succeeds(key))
    return failure(Kind::LongTermKey, "a long-term key is an uncompressed P-256 point of 65 bytes");
  return Bytes(key.begin(), key.end());
}

std::expected<NodeKeys, PresentationError> checked_keys(const std::optional<WireKeys>& keys) {
  // Means that the keys field did not occur at all. A keys message that is present but empty gets
  // past this and fails as TransportKey on its length.
  if (!keys) return failure(Kind::MissingKeys, "the keys are missing");
  if (keys->transport_key.size() != kTransportKeyBytes)
    return failure(Kind::TransportKey, "a transport key is 32 bytes");
  if (!crypto::ed25519_point_decodes(keys->transport_key))
    return failure(Kind::TransportKey, "a transport key is not an Ed25519 point");
  auto long_term = checked_long_term_key(keys->long_term_key);
  if (!long_term) return std::unexpected(std::move(long_term.error()));
  return NodeKeys{std::move(*long_term), keys->transport_key};
}

std::expected<Presentation, PresentationError> checked_presentation(ByteView bytes) {
  // Comes before decoding so that oversized input costs no parsing. The limit of 1044480 leaves
  // 4096 bytes of an envelope for what is wrapped around the presentation.
  if (bytes.size() > kMaxPresentationBytes)
    return failure(Kind::TooLarge, "a presentation is at most " + std::to_string(kMaxPresentationBytes) + " bytes");
  auto decoded = decode_wire_presentation(bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  if (auto* offer = std::get_if<WireOffer>(&decoded->kind)) {
    auto keys = checked_keys(offer->keys);
    if (!keys) return std::unexpected(std::move(keys.error()));
    auto name = checked_text(offer->name);
    if (!name) return std::unexpected(std::move(name.error()));
    return Offer{std::move(*keys), std::move(*name)};
  }
  if (auto* grant = std::get_if<WireGrant>(&decoded->kind)) {
    // Tests the count and not machines.size(), which the decoder caps at 1024: with 1025 machines
    // the vector would look acceptable. Past this test the two are equal, so the loop below sees
    // all machines.
    if (grant->machine_count < 1 || grant->machine_count > kMaxMachines)
      return failure(Kind::MachineCount, "a grant names 1 to " + std::to_string(kMaxMachines) + " machines, not " +
                     std::to_string(grant->machine_count));
    Grant out;
    out.machines.reserve(grant->machines.size());
    for (auto& machine : grant->machines) {
      // The same holds here: 17 URLs leave 16 in the vector, and only the count shows the excess.
      if (machine.relay_url_count > kMaxRelayUrls)
        return failure(Kind::RelayCount, "a machine names at most " + std::to_string(kMaxRelayUrls) + " relays");
      auto keys = checked_keys(machine.keys);
      if (!keys) return std::unexpected(std::move(keys.error()));
      Machine checked{std::move(*keys), {}, {}};
      for (auto& url : machine.relay_urls) {
        auto text = checked_text(url);
        if (!text) return std::unexpected(std::move(text.error()));
        checked.relay_urls.push_back(std::move(*text));
      }
      auto name = checked_text(machine.name);
      if (!name) return std::unexpected(std::move(name.error()));
      checked.name = std::move(*name);
      out.machines.push_back(std::move(checked));
    }
    // Checked after the machines, so when both a machine and this key are bad, the machine's error
    // is the one returned.
    auto key = checked_long_term_key(grant->long_term_key);
    if (!key) return std::unexpected(std::move(key.error()));
    out.long_term_key = std::move(*key);
    return out;
  }
  // Reached when the bytes decode but hold neither member, as with empty input or nothing but
  // unknown fields.
  return failure(Kind::NoKind, "neither an offer nor a grant");
}

}  // namespace tovanik::transport::admission::wire
