// Encoding a Presentation, and checking an encoded one (limits, key lengths and points, texts).
//
// The first failing check wins and gives its kind and message. A side's own presentation that fails becomes
// AdmissionError::InvalidPresentation with the message; the other side's becomes the refusal
// Malformed and the message is dropped. All functions are pure and thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "transport/core/admission/bytes.h"
#include "transport/core/admission/presentation.h"
#include "transport/core/admission/wire_presentation.h"

namespace tovanik::transport::admission::wire {

// Converts, encodes, then checks the bytes it produced; only checked bytes are returned. These are
// the bytes a side keeps, signs in its transcript and sends in Signed.
std::expected<Bytes, PresentationError> encode_presentation(const Presentation& presentation);

// Decodes and checks an encoded presentation.
std::expected<Presentation, PresentationError> checked_presentation(ByteView bytes);

// Absent keys, then the transport key (32 bytes, an Ed25519 point), then the long-term key rule.
std::expected<NodeKeys, PresentationError> checked_keys(const std::optional<WireKeys>& keys);

// 65 bytes, first byte 0x04, and a P-256 point with which a throwaway key agreement succeeds.
std::expected<Bytes, PresentationError> checked_long_term_key(ByteView key);

// At most 1024 bytes of UTF-8; empty passes.
std::expected<std::string, PresentationError> checked_text(std::string_view text);

WireKeys wire_keys(const NodeKeys& keys);

}  // namespace tovanik::transport::admission::wire
