// ProbeTolerantTransport: the line transport of one MCP session, with the pre-initialize gate.
//
// Contract
// - Reads lines from the receive half (a pipe or a socket descriptor; must be pollable), one JSON-RPC
//   message per line. Line feed ends a line; one CR before it, an empty line and a leading UTF-8 BOM are
//   tolerated; a last line without line feed is processed. A line longer than `max_line_bytes` (64 MiB by
//   default) is not kept: the transport skips to the next line feed and answers it with the parse error.
// - `receive()` returns the next message that passes the gate, or nothing at end of input. Lines that do
//   not decode get {"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}} (no id) unless the
//   drop rule skips them silently (an object with a string "method": no id and neither a standard request
//   nor a known notification; or an unknown "notifications/..." method). Before an "initialize" request
//   has passed, requests other than "ping" and "initialize" are answered -32601 "{method} is not supported
//   before initialize; this server uses the initialize handshake" and do not pass.
// - `send(line)` writes one whole line (a line feed is appended) under the write permit, a FIFO async mutex,
//   so lines of concurrent senders never interleave. After `close()` it fails with "Transport is closed".
// - `cancel_receive()` makes a pending or later `receive()` return end of input.
// Thread-safety: `receive()` is called by one task at a time, on the transport's strand (`strand()`);
// `send`, `close` and `cancel_receive` are safe from any thread or task. Held by shared_ptr.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include "common/async/async_mutex.h"
#include "common/async/cancellation.h"
#include "quarn/mcp/server/message.h"

namespace quarn_mcp {

inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// "Transport [ProbeTolerantTransport] error: {cause}", or "Transport is closed".
struct TransportError {
  std::string text;
};

class ProbeTolerantTransport : public std::enable_shared_from_this<ProbeTolerantTransport> {
 public:
  // Takes ownership of both descriptors (they may be duplicates of one socket).
  ProbeTolerantTransport(asio::posix::stream_descriptor input, asio::posix::stream_descriptor output,
                         std::size_t max_line_bytes = kMaxLineBytes);

  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  asio::awaitable<std::optional<ClientMessage>> receive();
  asio::awaitable<std::expected<void, TransportError>> send(std::string line);
  void close();
  void cancel_receive();
  // Bytes read from the input before the transport took it over (say, behind a connection's hello line);
  // they are received first. Call before the first receive().
  void prefill(std::string_view bytes) { buffer_.append(bytes); }
  bool initialized() const { return initialized_; }

 private:
  enum class LineStatus { line, too_long, end };
  asio::awaitable<LineStatus> next_line();
  // The -32700 answer; false when it could not be written (the session then ends).
  asio::awaitable<bool> answer_parse_error();

  asio::posix::stream_descriptor input_;
  asio::posix::stream_descriptor output_;
  asio::strand<asio::any_io_executor> strand_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of buffer_ not yet handed out
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed end here
  std::string line_;
  bool discarding_ = false;
  bool end_ = false;
  bool initialized_ = false;
  std::atomic<bool> closed_{false};
  common::async::AsyncMutex permit_;
  common::async::CancellationToken never_;
};

}  // namespace quarn_mcp
