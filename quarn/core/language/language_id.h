// Language kinds of indexed files.
//
// A file's language kind is chosen once from the end of its path (see suffix_table.h) and kept in
// bits 3 to 7 of the file's flag byte; readers take it back as `flags >> 3`. The definition
// detector is keyed by it. 0 means "no language kind"; any value above 17 is treated like 0 by
// every consumer, so the type admits all 256 byte values.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarn_search {

enum class LanguageId : std::uint8_t {
  None = 0,
  Rust = 1,
  Python = 2,
  Go = 3,
  JavaScript = 4,
  Lua = 5,
  CFamily = 6,
  JavaFamily = 7,
  Kotlin = 8,
  Scala = 9,
  Swift = 10,
  Ruby = 11,
  Elixir = 12,
  Zig = 13,
  Php = 14,
  Shell = 15,
  MlFamily = 16,
  Haskell = 17,
};

inline constexpr std::uint8_t kLanguageCount = 17;

// Position of the language kind inside a file's flag byte (bits 3..7).
inline constexpr unsigned kLanguageFlagShift = 3;

constexpr bool is_known_language(LanguageId id) noexcept {
  const auto v = static_cast<std::uint8_t>(id);
  return v >= 1 && v <= kLanguageCount;
}

// The kind's name as used in the code ("Rust", "CFamily", ...); "None" for 0 and unknown values.
std::string_view language_name(LanguageId id) noexcept;

}  // namespace quarn_search
