/*
 * Registers a callback that raises a shared atomic flag on cancellation; callback and caller both
 * hold the flag.
 */
#include "common/async/cancel_flag.h"

namespace common::async {

std::shared_ptr<const std::atomic<bool>> cancel_flag(const CancellationToken& token) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  token.on_cancel([flag] { flag->store(true, std::memory_order_release); }).release();
  return flag;
}

}  // namespace common::async
