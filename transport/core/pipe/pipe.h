// Pipe: joins one TCP connection to one bidirectional QUIC stream and copies bytes both ways.
//
// Contract
// - Upstream writes the head first, then copies TCP -> QUIC until the TCP peer ends its side, then
//   finishes the QUIC stream. Downstream copies QUIC -> TCP until the QUIC peer finishes, then shuts
//   down the TCP write side. Half-closes travel independently.
// - The two directions run in the calling coroutine (no further tasks); the first failure of either
//   abandons the other. The stop token is looked at before every write and finish: a token already
//   cancelled when the pipe starts writes nothing, not even the head.
// - Clean end (both directions done): nothing more. A failure or the stop: `reset` (stream reset and
//   stop request with code 1, zero linger so the TCP close is a reset). The error itself goes nowhere.
// - Memory: one kBufferSize buffer per direction, allocated when the direction starts, plus the head.
// The coroutine must run on a strand: the TCP socket's two directions and the stop wait share it. Run on the
// QUIC streams' own strand (p2p::BiStream::strand), their reads and writes happen in place.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <vector>

#include "common/async/cancellation.h"
#include "transport/core/p2p/endpoint.h"

namespace tovanik::transport::pipe {

inline constexpr std::size_t kBufferSize = 64 * 1024;
// The one application code of the data path, for stream resets and stop requests alike.
inline constexpr std::uint64_t kAbortCode = 1;

// `tcp_ended`: the caller already read the TCP peer's end (upstream then writes the head and finishes
// without reading again: after an end, the socket raises no further readiness event to wait for).
asio::awaitable<void> pipe(asio::ip::tcp::socket tcp, p2p::SendStream send, p2p::RecvStream recv,
                           std::vector<std::uint8_t> head, common::async::CancellationToken stop, bool tcp_ended = false);

// Resets `send` and stops `recv` with code 1 and sets zero linger on `tcp`; closes nothing.
void reset(asio::ip::tcp::socket& tcp, p2p::SendStream& send, p2p::RecvStream& recv);

}  // namespace tovanik::transport::pipe
