/*
 * Prints one line to stderr and aborts; the list-length check ends in the same stop.
 */
#include "quarn/core/fuzzy/internal_error.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace quarn_search::neo_plinket {

void internal_error(std::string_view message) {
  // The view need not end in a zero byte, so its length bounds the print.
  std::fprintf(stderr, "neo_plinket: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void check_haystack_count(std::size_t count) {
  constexpr std::uint64_t kMax = 4294967295ull;
  // 4294967295 items still pass; one more stops the process.
  if (static_cast<std::uint64_t>(count) > kMax)
    internal_error("too many items in haystack, will overflow the u32 index: " + std::to_string(count) + " > " +
                   std::to_string(kMax) + " (index offset: 0)");
}

}  // namespace quarn_search::neo_plinket
