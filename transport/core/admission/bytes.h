// Byte strings of the admission exchange: owned (`Bytes`) and borrowed (`ByteView`).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tovanik::transport::admission {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace tovanik::transport::admission
