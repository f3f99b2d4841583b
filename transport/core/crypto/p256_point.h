// A P-256 public point parsed from its 65-byte uncompressed encoding (0x04 || x || y).
//
// Parsing succeeds only for a point on the curve with both coordinates below the field prime; the
// point at infinity has no uncompressed encoding and is never accepted. Owns a nettle ecc_point;
// movable, not copyable, not thread-safe.
#pragma once

#include <nettle/ecc.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tovanik::transport::crypto {

inline constexpr std::size_t kP256PointSize = 65;
inline constexpr std::size_t kP256ScalarSize = 32;

class P256Point {
 public:
  static std::optional<P256Point> parse(std::span<const std::uint8_t> uncompressed);

  P256Point(const P256Point&) = delete;
  P256Point& operator=(const P256Point&) = delete;
  P256Point(P256Point&& other) noexcept;
  P256Point& operator=(P256Point&& other) noexcept;
  ~P256Point();

  const ecc_point* get() const { return &point_; }

 private:
  P256Point();
  ecc_point point_{};
  bool live_ = false;
};

}  // namespace tovanik::transport::crypto
