// The watch event frame for a connection served on an asio executor: the bytes `write_watch_event_frame`
// (program_reply.h) writes, written with the executor's asynchronous write instead of a blocking one, so
// a client slow to read holds up neither a thread nor a descriptor left in non-blocking mode by the
// connection's reads. The caller waits for one write to finish before it starts the next on the stream.
#pragma once

#include <expected>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quarn/service/program_reply.h"

namespace quarn_service {

// The whole frame or an error (the write's errno; nothing is written when encoding fails).
template <class AsyncWriteStream>
asio::awaitable<std::expected<void, IoError>> write_watch_event_frame(AsyncWriteStream& stream,
                                                                      const WatchMessage& message) {
  const auto frame = encode_watch_event_frame(message);
  if (!frame) co_return std::unexpected(frame.error());
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(*frame), asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
  co_return std::expected<void, IoError>();
}

}  // namespace quarn_service
