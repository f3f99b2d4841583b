/*
 * Turns a byte stream into decoded JSON-RPC messages and writes reply lines through one queue. On
 * the read side `receive` loops over `next_line`, drops or answers what does not decode, and
 * refuses requests other than ping until an initialize request has passed. On the write side
 * `send` and the answers of `receive` both go through `enqueue`, which starts `write_queued` when
 * no writer is running. The two sides meet in the count of unwritten bytes, which pauses reading
 * when too high, and in the failure path, where a failed write ends input. Reader state belongs to
 * `strand_`, the queue to `out_mu_`.
 */
#include "quarn/mcp/server/transport.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "platform/io/io.h"
#include "quarn/core/log/logger.h"

namespace quarn_mcp {

namespace {
constexpr const char* kTarget = "quarn_mcp::transport";
constexpr std::size_t kReadChunk = 8192;
using quarn_search::log::excerpt;

McpError closed_error() { return McpError{McpErrorKind::transport_closed, "Transport is closed"}; }
}  // namespace

// Both strands take their executor from the members, not the parameters, which are already moved
// from at that point; this relies on the descriptors being declared before the strands.
ProbeTolerantTransport::ProbeTolerantTransport(asio::posix::stream_descriptor input,
                                               asio::posix::stream_descriptor output, std::size_t max_line_bytes,
                                               std::size_t max_unwritten)
    : input_(std::move(input)),
      output_(std::move(output)),
      strand_(asio::make_strand(input_.get_executor())),
      max_line_(max_line_bytes),
      max_unwritten_(max_unwritten),
      write_strand_(asio::make_strand(output_.get_executor())),
      output_fd_(output_.native_handle()) {}

// Only `enqueue` looks at this flag, so lines queued before the call are still written.
void ProbeTolerantTransport::close() { closed_.store(true, std::memory_order_release); }

bool ProbeTolerantTransport::peer_gone() const {
  {
    std::lock_guard<std::mutex> lock(out_mu_);
    if (write_error_) return true;
  }
  // A hang-up is reported whatever is asked for: the peer closed both directions (or its reading end).
  return platform::io::hung_up(output_fd_);
}

// Two waits may need ending: the token wakes `room_for_answers`, and the cancelled read wakes
// `next_line`. The second part is posted because `end_` and `input_` belong to the strand, while
// callers may be on another thread.
void ProbeTolerantTransport::cancel_receive() {
  receive_stop_.cancel();
  asio::post(strand_, [self = shared_from_this()] {
    self->end_ = true;
    asio::error_code ignored;
    self->input_.cancel(ignored);
  });
}

asio::awaitable<ProbeTolerantTransport::LineStatus> ProbeTolerantTransport::next_line() {
  for (;;) {
    // Only bytes not searched before are searched: a long line arrives in many reads.
    const auto nl = buffer_.find('\n', std::max(start_, scanned_));
    if (nl != std::string::npos) {
      scanned_ = nl + 1;
      if (discarding_) {
        discarding_ = false;
        start_ = nl + 1;
        co_return LineStatus::too_long;
      }
      line_.assign(buffer_, start_, nl - start_);
      start_ = nl + 1;
      co_return LineStatus::line;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() - start_ > max_line_) {
      // Too long to keep: forget it and skip to the next line feed.
      if (!discarding_)
        QLOG_WARN(kTarget, "Incoming line exceeds the length limit; skipping to the next line feed",
                  {{"limit", max_line_}});
      discarding_ = true;
      buffer_.clear();
      start_ = scanned_ = 0;
    }
    // Reached only when the buffer holds no further line feed. Each branch empties the buffer, so
    // the call after a final `too_long` or unterminated line falls through to `end`.
    if (end_) {
      if (discarding_) {
        discarding_ = false;
        buffer_.clear();
        start_ = scanned_ = 0;
        co_return LineStatus::too_long;
      }
      if (start_ < buffer_.size()) {
        line_.assign(buffer_, start_);
        buffer_.clear();
        start_ = scanned_ = 0;
        co_return LineStatus::line;
      }
      co_return LineStatus::end;
    }
    // Erases the consumed front only once it is at least half the buffer, so many short lines do
    // not each move the rest. With 8192 bytes buffered and `start_` at 5000, 3192 bytes stay and
    // `scanned_` drops from 8192 to 3192.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
      buffer_.erase(0, start_);
      scanned_ -= std::min(scanned_, start_);
      start_ = 0;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    auto [ec, n] = co_await input_.async_read_some(asio::buffer(buffer_.data() + old, kReadChunk),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    // Cuts the buffer back to the bytes really read; on an error with n = 0 this removes the whole
    // added chunk, which would otherwise be taken for input.
    buffer_.resize(old + n);
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::operation_aborted)
        QLOG_ERROR(kTarget, fmt::format("Error reading from stream: {}", ec.message()));
      end_ = true;
    }
  }
}

bool ProbeTolerantTransport::answer_parse_error() { return !enqueue(parse_error_line(), std::nullopt); }

asio::awaitable<bool> ProbeTolerantTransport::room_for_answers() {
  auto [bytes, version] = unwritten_.get();
  // The count covers every queued line, those of `send` included. Exactly `max_unwritten_` bytes
  // still let reading go on.
  while (bytes > max_unwritten_) {
    auto next = co_await unwritten_.async_changed(version, receive_stop_);
    if (!next) co_return false;
    std::tie(bytes, version) = *next;
  }
  co_return true;
}

asio::awaitable<std::optional<ClientMessage>> ProbeTolerantTransport::receive() {
  for (;;) {
    if (!co_await room_for_answers()) co_return std::nullopt;
    const LineStatus status = co_await next_line();
    if (status == LineStatus::end) co_return std::nullopt;
    if (status == LineStatus::too_long) {
      if (!answer_parse_error()) co_return std::nullopt;
      continue;
    }
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);

    if (!common::utf8::is_valid(line)) {
      QLOG_DEBUG(kTarget, "Parse error on incoming message: invalid UTF-8");
      if (!answer_parse_error()) co_return std::nullopt;
      continue;
    }
    auto decoded = decode_client_message(line);
    if (!decoded) {
      const DecodeError& e = decoded.error();
      if (e.method) {
        const std::string& m = *e.method;
        // A line without an id expects no answer, so an unknown method is skipped here; the check
        // below covers unknown "notifications/..." methods that do carry an id.
        if (!e.has_id && !is_standard_request(m) && !is_known_notification(m)) {
          QLOG_TRACE(kTarget, fmt::format("Ignoring non-MCP notification '{}' for compatibility", excerpt(m)));
          continue;
        }
        if (m.starts_with("notifications/") && !is_known_notification(m)) continue;
      }
      QLOG_DEBUG(kTarget, fmt::format("Failed to parse message {}: {} | Error: {}", "receive", excerpt(line),
                                      excerpt(e.text)));
      QLOG_DEBUG(kTarget, fmt::format("Parse error on incoming message: {}", excerpt(e.text)));
      if (!answer_parse_error()) co_return std::nullopt;
      continue;
    }

    auto* request = std::get_if<Request>(&*decoded);
    // Notifications and responses pass even before initialize, since only a `Request` can be
    // refused here. A ping passes too but leaves `initialized_` unset.
    if (initialized_ || !request || request->method == "ping") co_return std::move(*decoded);
    if (request->method == "initialize") {
      initialized_ = true;
      co_return std::move(*decoded);
    }
    QLOG_WARN("quarn_mcp::handshake", "rejecting pre-initialize request, awaiting initialize",
              {{"method", excerpt(request->method)}});
    std::string refusal = error_line(
        request->id,
        RpcError{kMethodNotFound, request->method +
                                      " is not supported before initialize; this server uses the initialize handshake"});
    if (enqueue(std::move(refusal), std::nullopt)) co_return std::nullopt;
  }
}

asio::awaitable<std::expected<void, McpError>> ProbeTolerantTransport::send(std::string line) {
  auto [tx, rx] = common::async::make_oneshot<Written>();
  if (auto refused = enqueue(std::move(line), std::move(tx))) co_return std::unexpected(std::move(*refused));
  auto written = co_await rx.async_receive(never_);
  // No value means the sender was destroyed without reporting a result, so the line's fate is
  // unknown and the caller gets the closed error.
  if (!written) co_return std::unexpected(closed_error());
  co_return std::move(*written);
}

asio::awaitable<void> ProbeTolerantTransport::flush() {
  // Waits for the total to reach zero, so lines queued by others meanwhile prolong it. A failed
  // write also brings the total to zero, which keeps this from hanging.
  for (auto [bytes, version] = unwritten_.get(); bytes > 0;) {
    auto next = co_await unwritten_.async_changed(version, never_);
    std::tie(bytes, version) = *next;
  }
}

std::optional<McpError> ProbeTolerantTransport::enqueue(
    std::string line, std::optional<common::async::OneshotSender<Written>> done) {
  if (closed_.load(std::memory_order_acquire)) return closed_error();
  line += '\n';
  bool start_writer = false;
  {
    std::lock_guard<std::mutex> lock(out_mu_);
    if (write_error_) return *write_error_;
    // Counted after the line feed is appended and before the line is moved away: a 99-byte message
    // adds 100, the same amount the writer later subtracts.
    unwritten_bytes_ += line.size();
    unwritten_.set(unwritten_bytes_);
    out_.push_back(Outgoing{std::move(line), std::move(done)});
    start_writer = !std::exchange(writing_, true);
  }
  // Outside the lock: the writer may start at once on this thread.
  if (start_writer) asio::co_spawn(write_strand_, write_queued(), asio::detached);
  return std::nullopt;
}

asio::awaitable<void> ProbeTolerantTransport::write_queued() {
  auto self = shared_from_this();
  for (;;) {
    Outgoing next;
    {
      std::lock_guard<std::mutex> lock(out_mu_);
      if (out_.empty()) {
        // Cleared under the same lock as the empty check. An `enqueue` therefore either adds its
        // line before the check, or sees `writing_` false and starts a new writer; no line is left
        // without one.
        writing_ = false;
        co_return;
      }
      next = std::move(out_.front());
      out_.pop_front();
    }
    auto [ec, n] = co_await asio::async_write(output_, asio::buffer(next.bytes),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    std::deque<Outgoing> dropped;
    std::optional<McpError> failure;
    {
      std::lock_guard<std::mutex> lock(out_mu_);
      unwritten_bytes_ -= next.bytes.size();
      if (ec) {
        // Nothing more reaches this peer: drop what waits, and refuse what comes.
        write_error_ = McpError{McpErrorKind::write_failed, "Transport [ProbeTolerantTransport] error: " + ec.message()};
        failure = *write_error_;
        dropped.swap(out_);
        // The failed line was subtracted above, the dropped ones here. With 100 bytes in flight
        // and 300 waiting, the total goes 400, 300, 0, which releases `flush` and
        // `room_for_answers`.
        for (const auto& d : dropped) unwritten_bytes_ -= d.bytes.size();
        writing_ = false;
      }
      unwritten_.set(unwritten_bytes_);
    }
    // Results are sent after the lock is released, so a sender resumed by them can call `enqueue`
    // without meeting a held mutex.
    if (next.done) next.done->send(failure ? Written(std::unexpected(*failure)) : Written());
    if (failure) {
      for (auto& d : dropped)
        if (d.done) d.done->send(std::unexpected(*failure));
      cancel_receive();
      co_return;
    }
  }
}

}  // namespace quarn_mcp
