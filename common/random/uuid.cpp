/*
 * Draws 16 random bytes, stamps the version and variant bits over them, and formats ids as
 * hexadecimal text.
 */
#include "common/random/uuid.h"

#include "common/hex/hex.h"
#include "platform/random/random.h"

namespace common::random {

std::expected<Uuid, int> uuid_v4() {
  Uuid id;
  if (auto filled = platform::random::fill(id); !filled) {
    return std::unexpected(filled.error());
  }
  // The low four bits stay random: 0xab becomes 0x4b.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string to_simple_hex(const Uuid& id) {
  return common::hex::encode(id);
}

std::string to_hyphenated(const Uuid& id) {
  std::string hex = to_simple_hex(id);
  // Inserting from the right keeps the smaller offsets valid.
  for (const std::size_t at : {20u, 16u, 12u, 8u}) hex.insert(at, 1, '-');
  return hex;
}

}  // namespace common::random
