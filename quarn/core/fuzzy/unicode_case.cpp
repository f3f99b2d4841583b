/*
 * Answers case questions about single code points through ICU and keeps no state. A variant
 * look-up chooses its direction from the Uppercase or Lowercase property, then runs the full
 * string mapping. The result is dropped if it is several characters or changes the UTF-8 length.
 */
#include "quarn/core/fuzzy/unicode_case.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "common/utf8/utf8.h"

namespace quarn_search::neo_plinket {

bool has_uppercase_property(std::uint32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE) != 0;
}

namespace {

// Full (not simple) case mapping of one character in the root locale; none unless it is one character.
std::optional<std::uint32_t> full_mapping(std::uint32_t cp, bool to_lower) {
  UChar src[2];
  int32_t src_len = 0;
  UBool err_flag = false;
  U16_APPEND(src, src_len, 2, static_cast<UChar32>(cp), err_flag);
  if (err_flag) return std::nullopt;
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = to_lower ? u_strToLower(dst, 8, src, src_len, "", &status)
                       : u_strToUpper(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n <= 0 || n > 8) return std::nullopt;
  int32_t i = 0;
  UChar32 out;
  U16_NEXT(dst, i, n, out);
  // Sharp s uppercases to "SS": n is 2, but one U16_NEXT leaves i at 1, so it has no variant.
  if (i != n) return std::nullopt;
  return static_cast<std::uint32_t>(out);
}

}  // namespace

std::optional<std::uint32_t> same_length_case_variant(std::uint32_t cp) {
  std::optional<std::uint32_t> mapped;
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE)) {
    mapped = full_mapping(cp, true);
  } else if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_LOWERCASE)) {
    mapped = full_mapping(cp, false);
  }
  if (!mapped) return std::nullopt;
  // Dotless i (2 bytes) uppercases to "I" (1 byte) and is refused here.
  if (common::utf8::encoded_length(cp) != common::utf8::encoded_length(*mapped)) return std::nullopt;
  return mapped;
}

}  // namespace quarn_search::neo_plinket
