// Limits of the admission wire messages, all counted in bytes of an encoding or of UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovanik::transport::admission::wire {

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kScanFlow = 1;

inline constexpr std::size_t kMaxEnvelopeBytes = 1048576;                  // exactly 1 MiB is taken
inline constexpr std::size_t kMaxPresentationBytes = kMaxEnvelopeBytes - 4096;  // 1044480
inline constexpr std::size_t kMaxMachines = 1024;
inline constexpr std::size_t kMaxRelayUrls = 16;
inline constexpr std::size_t kMaxTextBytes = 1024;
inline constexpr std::size_t kMaxRendezvousBytes = 255;
inline constexpr std::size_t kLongTermKeyBytes = 65;
inline constexpr std::size_t kTransportKeyBytes = 32;
inline constexpr std::size_t kScanCodeKeyBytes = 32;

}  // namespace tovanik::transport::admission::wire
