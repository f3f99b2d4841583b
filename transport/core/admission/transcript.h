// The transcript a side's host signs: it names the channel's two public keys, the rendezvous and
// the signer's own encoded presentation, so a signature binds a presentation to one channel.
//
// Layout (integers are unsigned 32-bit big-endian; r = rendezvous length, p = presentation length):
//   0  label (28 ASCII characters and a zero byte)      29  1             33  flow
//   37 signer's kind (1 offer, 2 grant)                 41  32            45  showing side's key
//   77 32                                               81  scanning side's key
//   113 r    117 rendezvous    117+r p    121+r presentation
// Pure function, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "transport/core/admission/bytes.h"

namespace tovanik::transport::admission::transcript {

inline constexpr std::size_t kChannelKeyBytes = 32;
using ChannelKey = std::array<std::uint8_t, kChannelKeyBytes>;

// 28 characters; the zero byte that follows it in the transcript is not part of the view.
inline constexpr std::string_view kLabel = "TOVANIK_ADMISSION_TRANSCRIPT";
static_assert(kLabel.size() == 28);

// The three parts both sides of one exchange share, in transcript order.
struct Parts {
  ChannelKey shower_key{};   // the showing side's HPKE public key, as in the scan code
  ChannelKey scanner_key{};  // the scanning side's encapsulated key: the first 32 bytes of Initiate
  Bytes rendezvous;          // as in the scan code, 0..255 bytes
  bool operator==(const Parts&) const = default;
};

Bytes transcript(std::uint32_t flow, std::uint8_t kind, const Parts& parts, ByteView presentation);

}  // namespace tovanik::transport::admission::transcript
