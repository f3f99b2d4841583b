#pragma once
// The Unicode text classes the query language needs: White_Space (token separators, as common/utf8 has it) and
// "alphanumeric" (Alphabetic, or a numeric category Nd, Nl, No), over UTF-8 text that may be invalid.
//
// Queries come from outside, so any byte sequence is accepted: a separator counts only where its
// complete UTF-8 encoding appears, and an invalid byte is a character of no class. Pure, thread-safe.

#include <cstddef>
#include <string_view>

namespace quarn_query_parser::unicode {

bool contains_white_space(std::string_view text) noexcept;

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
