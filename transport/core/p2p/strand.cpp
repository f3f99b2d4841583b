/*
 * Looks inside the type-erased executor for an io_context's own and builds the strand on that,
 * else on the wrapper.
 */
#include "transport/core/p2p/strand.h"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace tovanik::transport::p2p {

asio::any_io_executor make_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

}  // namespace tovanik::transport::p2p
