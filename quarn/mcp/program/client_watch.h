// Watching a connection's client while its request is under way, without reading from it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace quarn_mcp::program {

// True when the client's side of the connection has ended (end of input or a read error); false once the
// wait is cancelled. Bytes that wait belong to the session (the next request, read when this one is
// answered), so a client that sent them is taken to be there until the wait is cancelled: when
// `bytes_buffered` (the reader already holds unread bytes) or once bytes wait in the socket. Consumes nothing.
asio::awaitable<bool> client_left(asio::posix::stream_descriptor& socket, bool bytes_buffered);

}  // namespace quarn_mcp::program
