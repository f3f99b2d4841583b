// Bytes from the hex text of a test vector; spaces between byte pairs are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/hex/hex.h"

namespace common::testing {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    if (text[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(common::hex::digit_value(text[i]) * 16 +
                                            common::hex::digit_value(text[i + 1])));
  }
  return out;
}

}  // namespace common::testing
