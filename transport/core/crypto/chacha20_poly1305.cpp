/*
 * Encrypts and authenticates a message in one call, or checks and decrypts one, using nettle's
 * combined context. Both directions go through the same setup, then process the text and take the
 * digest as the tag. No nonce is tracked here, so the caller must never seal two messages with the
 * same key and nonce.
 */
#include "transport/core/crypto/chacha20_poly1305.h"

#include <nettle/chacha-poly1305.h>
#include <nettle/memops.h>

#include <array>

#include "transport/core/crypto/secret.h"

namespace tovanik::transport::crypto {
namespace {

void start(chacha_poly1305_ctx& ctx, std::span<const std::uint8_t, kChaChaPolyKeySize> key,
           std::span<const std::uint8_t, kChaChaPolyNonceSize> nonce, std::span<const std::uint8_t> aad) {
  chacha_poly1305_set_key(&ctx, key.data());
  // The nonce step derives the per-message authentication key from the cipher key, so the key has
  // to be set first. Associated data must follow before any text.
  chacha_poly1305_set_nonce(&ctx, nonce.data());
  if (!aad.empty()) chacha_poly1305_update(&ctx, aad.size(), aad.data());
}

}  // namespace

std::vector<std::uint8_t> chacha20_poly1305_seal(std::span<const std::uint8_t, kChaChaPolyKeySize> key,
                                                 std::span<const std::uint8_t, kChaChaPolyNonceSize> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plaintext) {
  chacha_poly1305_ctx ctx;
  start(ctx, key, nonce, aad);
  std::vector<std::uint8_t> out(plaintext.size() + kChaChaPolyTagSize);
  if (!plaintext.empty()) chacha_poly1305_encrypt(&ctx, plaintext.size(), out.data(), plaintext.data());
  // The tag goes right behind the ciphertext: 5 bytes of plaintext give 21 bytes, with the tag at
  // offset 5.
  chacha_poly1305_digest(&ctx, kChaChaPolyTagSize, out.data() + plaintext.size());
  wipe(&ctx, sizeof ctx);
  return out;
}

std::optional<std::vector<std::uint8_t>> chacha20_poly1305_open(
    std::span<const std::uint8_t, kChaChaPolyKeySize> key, std::span<const std::uint8_t, kChaChaPolyNonceSize> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  // Exactly 16 bytes is a valid length: an empty plaintext whose tag is still checked.
  if (sealed.size() < kChaChaPolyTagSize) return std::nullopt;
  const std::size_t length = sealed.size() - kChaChaPolyTagSize;
  chacha_poly1305_ctx ctx;
  start(ctx, key, nonce, aad);
  std::vector<std::uint8_t> plaintext(length);
  // Decryption happens before the tag is known to match, so this buffer must not leave the
  // function until the comparison below succeeds.
  if (length != 0) chacha_poly1305_decrypt(&ctx, length, plaintext.data(), sealed.data());
  std::array<std::uint8_t, kChaChaPolyTagSize> tag{};
  chacha_poly1305_digest(&ctx, kChaChaPolyTagSize, tag.data());
  wipe(&ctx, sizeof ctx);
  if (!memeql_sec(tag.data(), sealed.data() + length, kChaChaPolyTagSize)) {
    wipe(plaintext);
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace tovanik::transport::crypto
