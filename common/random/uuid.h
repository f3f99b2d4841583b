// Random version 4 UUIDs from the system random source (getentropy), for names that must not be guessed
// or collide: temporary file names, cursor ids, tokens.
//
// The 16 bytes come straight from getentropy; the version nibble is set to 4 and the variant bits to the
// RFC 4122 variant (10xx). On failure the errno of getentropy comes back (the caller words the message).
// Thread-safe: getentropy is.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace common::random {

using Uuid = std::array<std::uint8_t, 16>;

std::expected<Uuid, int> uuid_v4();

// 32 lowercase hexadecimal digits, no hyphens.
std::string to_simple_hex(const Uuid& id);
// 8-4-4-4-12 lowercase hexadecimal digits.
std::string to_hyphenated(const Uuid& id);

}  // namespace common::random
