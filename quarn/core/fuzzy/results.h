// What scoring a haystack returns: a score (Match) or a score with the matched positions (MatchIndices).
#pragma once

#include <cstdint>
#include <vector>

namespace quarn_search::neo_plinket {

// Result of the score-only forms.
struct Match {
  std::uint32_t index = 0;
  std::uint16_t score = 0;
  std::uint16_t end_column = 0;
  bool exact = false;
  friend bool operator==(const Match&, const Match&) = default;
};

// Result of the forms that report positions: byte offsets into the haystack, highest first.
struct MatchIndices {
  std::vector<std::uint32_t> indices;
  std::uint32_t index = 0;
  std::uint16_t score = 0;
  bool exact = false;
  friend bool operator==(const MatchIndices&, const MatchIndices&) = default;
};

}  // namespace quarn_search::neo_plinket
