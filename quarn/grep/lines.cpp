/*
 * Finds line ends by searching for a single byte value, with vector compares for counting and with
 * memchr and memrchr for bounding and walking. An end offset is either one past a terminator or
 * the buffer length, so the end of one line is the start of the next.
 */
#include "quarn/grep/lines.h"

#include <cstring>

#include "common/hex/hex.h"
#include "common/simd/backends.h"

namespace quarn_grep {

std::string debug_text(LineTerminator t, bool hex) {
  using common::hex::kDigits;
  std::string out = "LineTerminator(";
  if (hex) {
    out += "0x";
    // Below 16 the high digit is left out: 13 gives 0xd, 255 gives 0xff.
    if (t.byte >= 16) out += kDigits[t.byte >> 4];
    out += kDigits[t.byte & 15];
  } else {
    out += std::to_string(t.byte);
  }
  out += ')';
  return out;
}

namespace lines {

namespace {

template <typename Backend>
std::size_t count_with(const std::uint8_t* p, std::size_t n, std::uint8_t terminator) noexcept {
  using Ops = typename Backend::template Ops<std::uint8_t>;
  const auto needle = Ops::splat(terminator);
  std::size_t total = 0, i = 0;
  // Packs four 16-bit masks into one word so that one popcount covers 64 bytes. The bounds in the
  // loop conditions keep each load inside the input: for n = 100 this loop runs once, the next one
  // twice, and the last counts 4 single bytes.
  for (; i + 64 <= n; i += 64) {
    const std::uint64_t m = std::uint64_t{Ops::mask_bits(Ops::eq(Ops::load_bytes(p + i), needle))} |
                            std::uint64_t{Ops::mask_bits(Ops::eq(Ops::load_bytes(p + i + 16), needle))} << 16 |
                            std::uint64_t{Ops::mask_bits(Ops::eq(Ops::load_bytes(p + i + 32), needle))} << 32 |
                            std::uint64_t{Ops::mask_bits(Ops::eq(Ops::load_bytes(p + i + 48), needle))} << 48;
    total += static_cast<std::size_t>(__builtin_popcountll(m));
  }
  for (; i + 16 <= n; i += 16) {
    total += static_cast<std::size_t>(__builtin_popcount(Ops::mask_bits(Ops::eq(Ops::load_bytes(p + i), needle))));
  }
  for (; i < n; ++i) total += p[i] == terminator;
  return total;
}

}  // namespace

std::size_t count(std::string_view bytes, std::uint8_t terminator) noexcept {
  return count_with<common::simd::Native>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                       terminator);
}

}  // namespace lines

ByteSpan line_bounds(std::string_view buffer, LineTerminator terminator, std::size_t start,
                     std::size_t end) noexcept {
  const char* base = buffer.data();
  std::size_t line_start = 0;
  // Looks at bytes before start only, so a terminator at start itself belongs to the line being
  // bounded.
  if (start > 0) {
    if (const void* hit = ::memrchr(base, terminator.byte, start)) {
      line_start = static_cast<std::size_t>(static_cast<const char*>(hit) - base) + 1;
    }
  }
  // Without the first test, an empty range at a line start would take the previous line's
  // terminator for its own: in "ab\ncd\n", 3,3 would give {3, 3}, not {3, 6}. It also keeps end -
  // 1 from wrapping at 0.
  if (end > line_start && static_cast<std::uint8_t>(buffer[end - 1]) == terminator.byte) return {line_start, end};
  std::size_t line_end = buffer.size();
  if (end < buffer.size()) {
    if (const void* hit = std::memchr(base + end, terminator.byte, buffer.size() - end)) {
      line_end = static_cast<std::size_t>(static_cast<const char*>(hit) - base) + 1;
    }
  }
  return {line_start, line_end};
}

std::optional<ByteSpan> LineWalker::next(std::string_view buffer) noexcept {
  if (position_ >= buffer.size()) return std::nullopt;
  const std::size_t start = position_;
  const void* hit = std::memchr(buffer.data() + start, terminator_.byte, buffer.size() - start);
  // With no terminator left, the cursor moves to the buffer length, which makes the next call
  // return nothing.
  position_ = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - buffer.data()) + 1 : buffer.size();
  return ByteSpan{start, position_};
}

}  // namespace quarn_grep
