/*
 * Turns a flow and a body into envelope bytes and back again. Encoding nests the member's own
 * fields inside one outer field whose number comes from the member's position in Body. Decoding
 * gathers version, flow and body into locals in a single pass and judges them only once the whole
 * input has been read. Both directions rely on the order of Body, so moving an alternative changes
 * the wire format.
 */
#include "transport/core/admission/envelope.h"

#include <optional>

#include "transport/core/admission/wire_limits.h"
#include "transport/core/admission/wire_reader.h"
#include "transport/core/admission/wire_writer.h"

namespace tovanik::transport::admission::wire {
namespace {

constexpr std::uint32_t kFirstBodyField = 3;

// Nothing in these bytes tells which member they hold: Initiate and Response with the same message
// encode alike, and only the outer field number separates them.
Bytes encode_member(const Body& body) {
  WireWriter w;
  std::visit(
      [&w](const auto& member) {
        using T = std::decay_t<decltype(member)>;
        // The chain has no final else, so an alternative added to Body without a branch here still
        // compiles and is encoded as an empty message.
        if constexpr (std::is_same_v<T, Initiate> || std::is_same_v<T, Response>) {
          w.bytes_field(1, member.message);
        } else if constexpr (std::is_same_v<T, Sealed>) {
          w.bytes_field(1, member.ciphertext);
        } else if constexpr (std::is_same_v<T, Start>) {
          w.bytes_field(1, member.transaction_id);
          w.int32_field(2, member.starter);
        } else if constexpr (std::is_same_v<T, Accept>) {
          w.bytes_field(1, member.commitment);
        } else if constexpr (std::is_same_v<T, Key>) {
          w.bytes_field(1, member.key);
        } else if constexpr (std::is_same_v<T, Mac>) {
          w.bytes_field(1, member.sealed);
          w.bytes_field(2, member.mac);
        } else if constexpr (std::is_same_v<T, Cancel>) {
          w.int32_field(1, member.code);
        }
      },
      body);
  return w.take();
}

// Reads the fields of one body member into `member` (merging into what an earlier occurrence of the
// same member left there).
template <class T>
bool decode_member(WireReader& r, T& member) {
  while (r.next_field()) {
    bool ok = true;
    if constexpr (std::is_same_v<T, Initiate> || std::is_same_v<T, Response>) {
      ok = r.number() == 1 ? r.read_bytes(member.message) : r.skip();
    } else if constexpr (std::is_same_v<T, Sealed>) {
      ok = r.number() == 1 ? r.read_bytes(member.ciphertext) : r.skip();
    } else if constexpr (std::is_same_v<T, Start>) {
      ok = r.number() == 1 ? r.read_bytes(member.transaction_id)
           : r.number() == 2 ? r.read_int32(member.starter)
                             : r.skip();
    } else if constexpr (std::is_same_v<T, Accept>) {
      ok = r.number() == 1 ? r.read_bytes(member.commitment) : r.skip();
    } else if constexpr (std::is_same_v<T, Key>) {
      ok = r.number() == 1 ? r.read_bytes(member.key) : r.skip();
    } else if constexpr (std::is_same_v<T, Mac>) {
      ok = r.number() == 1 ? r.read_bytes(member.sealed) : r.number() == 2 ? r.read_bytes(member.mac) : r.skip();
    } else if constexpr (std::is_same_v<T, Cancel>) {
      ok = r.number() == 1 ? r.read_int32(member.code) : r.skip();
    }
    if (!ok) return false;
  }
  // The loop stops both at the end of the member and on a reader error; this tells the two apart.
  return !r.failed();
}

// A later occurrence of the same oneof member merges into it; a different member replaces it.
template <std::size_t I>
bool decode_body_field(WireReader& r, std::optional<Body>& body) {
  // Keeping a matching member is what makes merging work: a Start with only the id, then one with
  // only the starter, gives one Start with both. A Start followed by an Accept leaves just the
  // Accept.
  if (!body || body->index() != I) body.emplace(std::in_place_index<I>);
  return r.read_message([&] { return decode_member(r, std::get<I>(*body)); });
}

// Turns the runtime index into a template argument. The fold stops at the matching alternative
// even when its decoding fails, so the result travels in `ok`, not in the fold's value.
template <std::size_t... I>
bool dispatch_body(WireReader& r, std::optional<Body>& body, std::size_t index, std::index_sequence<I...>) {
  bool ok = false;
  ((index == I ? (ok = decode_body_field<I>(r, body), true) : false) || ...);
  return ok;
}

}  // namespace

Bytes encode(std::uint32_t flow, const Body& body) {
  WireWriter w;
  w.uint_field(1, kVersion);
  w.uint_field(2, flow);
  w.message_field(kFirstBodyField + static_cast<std::uint32_t>(body.index()), encode_member(body));
  return w.take();
}

std::expected<Body, AdmissionRefusal> decode(ByteView bytes, std::uint32_t expected_flow) {
  if (bytes.size() > kMaxEnvelopeBytes) return std::unexpected(RefusalKind::Malformed);

  // Zero stands for an absent field: a missing version fails the version check, while a missing
  // flow matches only an expected flow of 0.
  std::uint32_t version = 0;
  std::uint32_t flow = 0;
  std::optional<Body> body;
  WireReader r(bytes);
  while (r.next_field()) {
    const std::uint32_t n = r.number();
    bool ok;
    if (n == 1) {
      ok = r.read_uint32(version);
    } else if (n == 2) {
      ok = r.read_uint32(flow);
    } else if (n >= kFirstBodyField && n < kFirstBodyField + std::variant_size_v<Body>) {
      ok = dispatch_body(r, body, n - kFirstBodyField, std::make_index_sequence<std::variant_size_v<Body>>{});
    } else {
      ok = r.skip();
    }
    if (!ok) break;
  }
  // Judged before the version, so broken bytes are Malformed whatever version they announce.
  if (!r.finish()) return std::unexpected(RefusalKind::Malformed);
  if (version != kVersion) return std::unexpected(RefusalKind::UnsupportedVersion);
  if (flow != expected_flow) return std::unexpected(RefusalKind::OtherFlow);
  if (!body) return std::unexpected(RefusalKind::Malformed);
  return std::move(*body);
}

}  // namespace tovanik::transport::admission::wire
