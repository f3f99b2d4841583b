/*
 * Logs that a full buffer dropped an item, kept out of line so the template header needs no logger
 * include.
 */
#include "quarn/core/index/stable_buf.h"

#include "quarn/core/log/logger.h"

namespace quarn_search::detail {

void log_stable_buf_exhausted(std::size_t len, std::size_t capacity) {
  QLOG_ERROR("quarn_search::stable_vec", "StableVec: capacity exhausted — dropping item to prevent reallocation",
             {{"len", len}, {"capacity", capacity}});
}

}  // namespace quarn_search::detail
