#include "transport/core/admission/transcript.h"

namespace tovanik::transport::admission::transcript {
namespace {

void put_u32(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_part(Bytes& out, ByteView part) {
  put_u32(out, static_cast<std::uint32_t>(part.size()));
  out.insert(out.end(), part.begin(), part.end());
}

}  // namespace

Bytes transcript(std::uint32_t flow, std::uint8_t kind, const Parts& parts, ByteView presentation) {
  // Built from the label rather than inserted into an empty vector: GCC 12 reports a false overflow for the
  // latter at -O3.
  Bytes out(kLabel.begin(), kLabel.end());
  out.reserve(kLabel.size() + 1 + 4 * 7 + 2 * kChannelKeyBytes + parts.rendezvous.size() + presentation.size());
  out.push_back(0);
  put_u32(out, 1);
  put_u32(out, flow);
  put_u32(out, kind);
  put_part(out, parts.shower_key);
  put_part(out, parts.scanner_key);
  put_part(out, parts.rendezvous);
  put_part(out, presentation);
  return out;
}

}  // namespace tovanik::transport::admission::transcript
