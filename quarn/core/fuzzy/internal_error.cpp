#include "quarn/core/matcher/internal_error.h"

#include <cstdio>
#include <cstdlib>

namespace quarn_search::neo_plinket {

void internal_error(std::string_view message) {
  std::fprintf(stderr, "neo_plinket: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quarn_search::neo_plinket
