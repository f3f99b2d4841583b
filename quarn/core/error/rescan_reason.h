// Display texts of the causes of a full rescan, and of a set of them.
//
// Contract: `RescanReason` tags are fixed (they are stored as bit positions of `RescanReasons`). A set's text
// lists the reasons present in tag order (not insertion order) separated by ", "; the empty set is "".
// Bits 6 and 7 of a set never display. Pure values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_search {

enum class RescanReason : std::uint8_t {
  Explicit = 0,
  KernelEventLoss = 1,
  IgnoreFileChanged = 2,
  EventBatchOverflow = 3,
  IndexUpdateRejected = 4,
  OverflowCapacity = 5,
};

std::string_view display(RescanReason reason);

// A set of rescan reasons, one bit per tag.
struct RescanReasons {
  std::uint8_t bits = 0;

  void insert(RescanReason r) { bits |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(r)); }
  bool contains(RescanReason r) const { return bits & (1u << static_cast<unsigned>(r)); }
  bool empty() const { return (bits & 0x3F) == 0; }
  std::string display() const;
};

}  // namespace quarn_search
