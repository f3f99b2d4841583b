#pragma once
// The Unicode text classes the query language needs: White_Space (token separators) and
// "alphanumeric" (Alphabetic, or a numeric category Nd, Nl, No), over UTF-8 text that may be invalid.
//
// Queries come from outside, so any byte sequence is accepted: a separator counts only where its
// complete UTF-8 encoding appears, and an invalid byte is a character of no class. Pure, thread-safe.

#include <cstddef>
#include <string_view>

namespace quarn_query_parser::unicode {

// Byte length of the White_Space character that starts at `pos` (1 to 3), or 0 when there is none.
// White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
std::size_t white_space_length_at(std::string_view text, std::size_t pos) noexcept;

bool contains_white_space(std::string_view text) noexcept;

// `text` without White_Space at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

// True when some character of `text` is Alphabetic or of category Nd, Nl or No.
bool contains_alphanumeric(std::string_view text) noexcept;

// Walks the pieces of a text between White_Space characters, skipping empty pieces.
class TokenSplitter {
 public:
  explicit TokenSplitter(std::string_view text) noexcept : text_(text) {}

  // The next token, or false when none is left.
  bool next(std::string_view& token) noexcept;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace quarn_query_parser::unicode
