// BLAKE3 hashing (the default, unkeyed mode with 32-byte output): a one-shot `hash` and an incremental
// `Hasher` for input that arrives in pieces, plus lower-case hexadecimal text of a digest.
//
// Used for keys that other programs must be able to recompute (store keys, socket names), so the output
// is the standard one: `printf %s TEXT | b3sum` prints `to_hex(hash(TEXT))`.
// A `Hasher` is a plain value: not shared between threads, cheap to copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::blake3 {

inline constexpr std::size_t kDigestLen = 32;
using Digest = std::array<std::uint8_t, kDigestLen>;

class Hasher {
 public:
  Hasher() noexcept;

  void update(const void* data, std::size_t len) noexcept;
  void update(std::string_view text) noexcept { update(text.data(), text.size()); }

  // The digest of everything given so far; the hasher stays usable (more updates may follow).
  Digest finalize() const noexcept;

 private:
  static constexpr std::size_t kBlockLen = 64;
  static constexpr std::size_t kMaxDepth = 54;  // 2^54 chunks of 1 KiB: more than any input here

  void push_chunk_cv(const std::array<std::uint32_t, 8>& cv, std::uint64_t total_chunks) noexcept;

  // Current chunk.
  std::array<std::uint32_t, 8> chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, kBlockLen> block_{};
  std::uint8_t block_len_ = 0;
  std::uint8_t blocks_compressed_ = 0;
  // Chaining values of completed subtrees, left to right.
  std::array<std::array<std::uint32_t, 8>, kMaxDepth> stack_;  // only [0, stack_len_) is ever read
  std::uint8_t stack_len_ = 0;
};

Digest hash(const void* data, std::size_t len) noexcept;
inline Digest hash(std::string_view text) noexcept { return hash(text.data(), text.size()); }

// 64 lower-case hexadecimal digits.
std::string to_hex(const Digest& digest);

}  // namespace common::blake3
