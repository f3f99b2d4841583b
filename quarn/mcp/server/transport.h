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
// - Outgoing lines go through one FIFO queue drained by a writer task of the transport, whole line after
//   whole line, so lines of concurrent senders never interleave. `send(line)` (a line feed is appended)
//   completes once its line is written; after `close()` it fails with "Transport is closed", and once a
//   write has failed every later send fails with that write's error. The answers `receive()` writes itself
//   (parse errors, pre-initialize refusals) are queued without waiting for their write, so reading never
//   stops because an answer waits for the client; it stops only while more than `max_unwritten` bytes
//   of answers wait (until the client has taken enough of them), which bounds the memory a client that
//   does not read can make the session hold.
// - A failed write ends input (as `cancel_receive()`): a peer that takes no answers is gone.
// - `flush()` completes once every line queued so far is written or dropped after a failed write.
// - `peer_gone()`: a write has failed, or the peer has closed its side entirely (a hang-up on the output).
// - `cancel_receive()` makes a pending or later `receive()` return end of input.
// Thread-safety: `receive()` is called by one task at a time, on the transport's strand (`strand()`);
// `send`, `close` and `cancel_receive` are safe from any thread or task. Held by shared_ptr.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include "common/async/cancellation.h"
#include "common/async/oneshot.h"
#include "common/async/watch_cell.h"
#include "quarn/mcp/error.h"
#include "quarn/mcp/server/message.h"

namespace quarn_mcp {

inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxUnwrittenBytes = std::size_t{16} << 20;

// A send fails with McpErrorKind::write_failed ("Transport [ProbeTolerantTransport] error: {cause}") or
// McpErrorKind::transport_closed ("Transport is closed").

class ProbeTolerantTransport : public std::enable_shared_from_this<ProbeTolerantTransport> {
 public:
  // Takes ownership of both descriptors (they may be duplicates of one socket).
  ProbeTolerantTransport(asio::posix::stream_descriptor input, asio::posix::stream_descriptor output,
                         std::size_t max_line_bytes = kMaxLineBytes, std::size_t max_unwritten = kMaxUnwrittenBytes);

  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  asio::awaitable<std::optional<ClientMessage>> receive();
  asio::awaitable<std::expected<void, McpError>> send(std::string line);
  asio::awaitable<void> flush();
  bool peer_gone() const;
  void close();
  void cancel_receive();
  // Bytes read from the input before the transport took it over (say, behind a connection's hello line);
  // they are received first. Call before the first receive().
  void prefill(std::string_view bytes) { buffer_.append(bytes); }
  bool initialized() const { return initialized_; }

 private:
  enum class LineStatus { line, too_long, end };
  asio::awaitable<LineStatus> next_line();
  using Written = std::expected<void, McpError>;
  struct Outgoing {
    std::string bytes;
    std::optional<common::async::OneshotSender<Written>> done;
  };
  // Queues one line (a line feed is appended); the refusal when the transport is closed or has failed.
  std::optional<McpError> enqueue(std::string line, std::optional<common::async::OneshotSender<Written>> done);
  asio::awaitable<void> write_queued();
  // Waits while too many answer bytes wait for the client; false when receiving was stopped meanwhile.
  asio::awaitable<bool> room_for_answers();
  // The -32700 answer, queued; false when the transport can write no more (the session then ends).
  bool answer_parse_error();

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
  std::size_t max_unwritten_;
  asio::strand<asio::any_io_executor> write_strand_;
  int output_fd_;
  mutable std::mutex out_mu_;
  std::deque<Outgoing> out_;                 // guarded by out_mu_
  bool writing_ = false;                     // guarded by out_mu_: the writer task runs
  std::optional<McpError> write_error_;     // guarded by out_mu_: the first failed write
  std::size_t unwritten_bytes_ = 0;          // guarded by out_mu_; published in `unwritten_`
  common::async::WatchCell<std::size_t> unwritten_{0};
  common::async::CancellationToken receive_stop_;
  common::async::CancellationToken never_;
};

}  // namespace quarn_mcp
