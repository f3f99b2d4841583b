// A strand for the transport's tasks that Asio can copy without allocating.
//
// Asio's type-erased executor keeps a small executor inline and allocates for a larger one. A strand over
// the type-erased run-time executor is larger, so every copy Asio makes of it (several per operation: the
// handler's tracked executor, the coroutine's executor) allocates. A strand over the io_context's own
// executor fits inline. `make_strand` gives that when `executor` is an io_context's, else a strand over
// `executor` itself (correct, only slower).
#pragma once

#include <asio/any_io_executor.hpp>

namespace tovanik::transport::p2p {

asio::any_io_executor make_strand(const asio::any_io_executor& executor);

}  // namespace tovanik::transport::p2p
