// Unicode case data used when a needle is built (never while scoring). Kept behind two functions so that a
// generated table could replace the ICU calls without touching construction.
#pragma once

#include <cstdint>
#include <optional>

namespace quarn_search::neo_plinket {

// The Unicode Uppercase property (wider than category Lu: it includes e.g. circled capital letters).
bool has_uppercase_property(std::uint32_t cp);

// The other-case form of a character when its full case mapping (lowercase for an Uppercase character,
// uppercase for a Lowercase one) is one single character whose UTF-8 encoding has the same length;
// otherwise none (the character is its own variant).
std::optional<std::uint32_t> same_length_case_variant(std::uint32_t cp);

}  // namespace quarn_search::neo_plinket
