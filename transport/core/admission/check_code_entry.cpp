/*
 * Reads a typed check code by first dropping white space anywhere in the text, then requiring
 * exactly the expected ASCII digits.
 */
#include "transport/core/admission/check_code_entry.h"

#include "common/utf8/utf8.h"

namespace tovanik::transport::admission {

std::string side::entry(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const common::utf8::Decoded d = common::utf8::decode_at(text, 0);
    const std::size_t length = d.valid ? d.length : 1;  // an invalid byte is kept, and is never a digit
    if (!d.valid || !common::utf8::is_white_space(d.code_point)) out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

std::optional<std::uint8_t> read_check_code(std::string_view text) {
  const std::string rest = side::entry(text);
  // Counts bytes after stripping, so a lone "7" is refused rather than read as 07.
  if (rest.size() != kCheckCodeDigits) return std::nullopt;
  for (const char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  // "4 2" is stripped to "42" and gives 4 * 10 + 2 = 42.
  return static_cast<std::uint8_t>((rest[0] - '0') * 10 + (rest[1] - '0'));
}

}  // namespace tovanik::transport::admission
