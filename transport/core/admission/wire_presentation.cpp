/*
 * Translates presentations to and from protobuf wire bytes without judging their content. Encoding
 * goes from the inside out, because a nested message needs its length written before it and so is
 * built in a buffer of its own. Decoding runs nested loops over one shared reader, with a switch
 * on the field number for each message. A failure returns false up through these loops while the
 * reader keeps the error text, which the outermost function turns into a Decode error.
 */
#include "transport/core/admission/wire_presentation.h"

#include "transport/core/admission/wire_limits.h"
#include "transport/core/admission/wire_reader.h"
#include "transport/core/admission/wire_writer.h"

namespace tovanik::transport::admission::wire {
namespace {

// Absent keys and keys with two empty members both give an empty buffer, so the difference is lost
// on encoding.
Bytes encode_keys(const std::optional<WireKeys>& keys) {
  WireWriter w;
  if (keys) {
    w.bytes_field(1, keys->long_term_key);
    w.bytes_field(2, keys->transport_key);
  }
  return w.take();
}

Bytes encode_machine(const WireMachine& machine) {
  WireWriter w;
  w.message_field(1, encode_keys(machine.keys));
  // An empty URL must still be written: leaving it out would turn the list "a", "", "b" into two
  // entries. The loop follows the vector; relay_url_count is not consulted.
  for (const auto& url : machine.relay_urls) w.always_bytes_field(2, ByteView(reinterpret_cast<const std::uint8_t*>(url.data()), url.size()));
  w.text_field(3, machine.name);
  return w.take();
}

bool decode_keys(WireReader& r, WireKeys& keys) {
  while (r.next_field()) {
    bool ok;
    switch (r.number()) {
      case 1: ok = r.read_bytes(keys.long_term_key); break;
      case 2: ok = r.read_bytes(keys.transport_key); break;
      default: ok = r.skip(); break;
    }
    if (!ok) return false;
  }
  // next_field() ends the loop both at the end of the message and on a bad tag, and failed() tells
  // the two apart.
  return !r.failed();
}

// A repeated occurrence of a singular message field merges into the earlier one.
bool read_keys(WireReader& r, std::optional<WireKeys>& keys) {
  // Created before reading, so that even an empty keys message counts as present, and not created
  // again, so that a second occurrence keeps what the first one set.
  if (!keys) keys.emplace();
  return r.read_message([&] { return decode_keys(r, *keys); });
}

bool decode_offer(WireReader& r, WireOffer& offer) {
  while (r.next_field()) {
    bool ok;
    switch (r.number()) {
      case 1: ok = read_keys(r, offer.keys); break;
      case 2: ok = r.read_text(offer.name); break;
      default: ok = r.skip(); break;
    }
    if (!ok) return false;
  }
  return !r.failed();
}

bool decode_machine(WireReader& r, WireMachine& machine) {
  while (r.next_field()) {
    bool ok;
    switch (r.number()) {
      case 1: ok = read_keys(r, machine.keys); break;
      case 2: {
        std::string url;
        ok = r.read_text(url);
        // Counted even when not kept: 20 URLs leave 16 in the vector and a count of 20, by which
        // the checker can still see the excess.
        if (ok) {
          ++machine.relay_url_count;
          if (machine.relay_urls.size() < kMaxRelayUrls) machine.relay_urls.push_back(std::move(url));
        }
        break;
      }
      case 3: ok = r.read_text(machine.name); break;
      default: ok = r.skip(); break;
    }
    if (!ok) return false;
  }
  return !r.failed();
}

bool decode_grant(WireReader& r, WireGrant& grant) {
  while (r.next_field()) {
    bool ok;
    switch (r.number()) {
      case 1: ok = r.read_bytes(grant.long_term_key); break;
      case 2: {
        // A fresh machine for each occurrence, since repeated entries append and do not merge. It
        // is decoded in full even past the cap, so a malformed machine 1025 still fails the whole
        // grant.
        WireMachine machine;
        ok = r.read_message([&] { return decode_machine(r, machine); });
        if (ok) {
          ++grant.machine_count;
          if (grant.machines.size() < kMaxMachines) grant.machines.push_back(std::move(machine));
        }
        break;
      }
      default: ok = r.skip(); break;
    }
    if (!ok) return false;
  }
  return !r.failed();
}

}  // namespace

Bytes encode_wire_presentation(const WirePresentation& presentation) {
  WireWriter w;
  // With neither alternative set, nothing is written and the result is empty.
  if (const auto* offer = std::get_if<WireOffer>(&presentation.kind)) {
    WireWriter body;
    body.message_field(1, encode_keys(offer->keys));
    body.text_field(2, offer->name);
    w.message_field(1, body.bytes());
  } else if (const auto* grant = std::get_if<WireGrant>(&presentation.kind)) {
    WireWriter body;
    body.bytes_field(1, grant->long_term_key);
    for (const auto& machine : grant->machines) body.message_field(2, encode_machine(machine));
    w.message_field(2, body.bytes());
  }
  return w.take();
}

std::expected<WirePresentation, PresentationError> decode_wire_presentation(ByteView bytes) {
  WirePresentation presentation;
  WireReader r(bytes);
  while (r.next_field()) {
    bool ok;
    switch (r.number()) {
      case 1:
        // Within the oneof, a different member read later replaces the earlier one; the same
        // member merges.
        if (!std::holds_alternative<WireOffer>(presentation.kind)) presentation.kind.emplace<WireOffer>();
        ok = r.read_message([&] { return decode_offer(r, std::get<WireOffer>(presentation.kind)); });
        break;
      case 2:
        if (!std::holds_alternative<WireGrant>(presentation.kind)) presentation.kind.emplace<WireGrant>();
        ok = r.read_message([&] { return decode_grant(r, std::get<WireGrant>(presentation.kind)); });
        break;
      default: ok = r.skip(); break;
    }
    // Leaves the field loop, not just the switch, so that failures inside a field and at the end
    // of input are reported in one place.
    if (!ok) break;
  }
  if (!r.finish())
    return presentation_failure(PresentationError::Kind::Decode,
                                r.failed() ? r.error() : std::string("the message is invalid"));
  // Input with neither member decodes successfully with kind still at monostate;
  // checked_presentation() is what refuses it.
  return presentation;
}

}  // namespace tovanik::transport::admission::wire
