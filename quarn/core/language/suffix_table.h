// File-name suffix -> language kind.
//
// `language_from_suffix` looks at the last bytes of a path (a relative path or a bare file name;
// only its end counts) and returns the language kind of the first of 68 known suffixes it ends
// with, or LanguageId::None. Letters compare without regard to ASCII case, "." and "+" exactly;
// a name that is only a suffix (".bashrc") matches too.
//
// Cost: one 8-byte load, one bucket lookup in a 32 x 32 cell index and at most five masked
// compares. Pure, allocation-free and safe to call from any thread; it runs for every file of a
// scan and of every reconcile pass.
#pragma once

#include <cstdint>
#include <string_view>

#include "quarn/core/language/language_id.h"

namespace quarn_search {

LanguageId language_from_suffix(std::string_view path) noexcept;

// The 64-bit key the lookup works on: the path's last 8 bytes read big-endian (the last byte is
// the least significant one), left-padded with zero bytes for shorter paths; 0 for an empty path.
std::uint64_t suffix_key(std::string_view path) noexcept;

}  // namespace quarn_search
