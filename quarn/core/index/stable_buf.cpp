#include "quarn/core/index/stable_buf.h"

#include <fmt/format.h>

namespace quarn_search::detail {

void log_stable_buf_exhausted(std::size_t len, std::size_t capacity) {
  fmt::print(stderr, "StableVec: capacity exhausted — dropping item to prevent reallocation len={} capacity={}\n",
             len, capacity);
}

}  // namespace quarn_search::detail
