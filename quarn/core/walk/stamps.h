// Identity stamps of a file: cheap 32-bit values that change when the file's inode or status-change time
// changes. The walk computes them and the watcher compares fresh values with them, so both use this one
// routine.
#pragma once

#include <cstdint>

namespace quarn_search {

// The process's 64-bit folded-multiply hash.
inline uint64_t folded_multiply(uint64_t a, uint64_t b) {
  __uint128_t full = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(full) ^ static_cast<uint64_t>(full >> 64);
}

inline uint64_t stamp_hash(uint64_t v) { return folded_multiply(v ^ 0x243F6A8885A308D3ull, 0x13198A2E03707344ull); }

inline uint64_t stamp_hash(uint64_t a, int64_t b) {
  return folded_multiply(stamp_hash(a) ^ static_cast<uint64_t>(b), 0xA4093822299F31D0ull);
}

struct FileStamps {
  uint32_t inode_stamp = 0;
  uint32_t ctime_stamp = 0;
};

// Both stamps are 0 when the inode or the status-change time is unknown; a computed 0 or 1 becomes 1.
inline FileStamps file_stamps(bool has_inode, uint64_t inode, bool has_ctime, int64_t ctime_ns) {
  if (!has_inode || !has_ctime) return {};
  auto fix = [](uint64_t h) {
    uint32_t v = static_cast<uint32_t>(h);
    return v <= 1 ? 1u : v;
  };
  return {fix(stamp_hash(inode)), fix(stamp_hash(inode, ctime_ns))};
}

}  // namespace quarn_search
