#include "quarn/mcp/server/transport.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "quarn/core/log/logger.h"

namespace quarn_mcp {

namespace {
constexpr const char* kTarget = "quarn_mcp::transport";
constexpr std::size_t kReadChunk = 8192;
using quarn_search::log::excerpt;
}  // namespace

ProbeTolerantTransport::ProbeTolerantTransport(asio::posix::stream_descriptor input,
                                               asio::posix::stream_descriptor output, std::size_t max_line_bytes)
    : input_(std::move(input)),
      output_(std::move(output)),
      strand_(asio::make_strand(input_.get_executor())),
      max_line_(max_line_bytes) {}

void ProbeTolerantTransport::close() { closed_.store(true, std::memory_order_release); }

void ProbeTolerantTransport::cancel_receive() {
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
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
      buffer_.erase(0, start_);
      scanned_ -= std::min(scanned_, start_);
      start_ = 0;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    auto [ec, n] = co_await input_.async_read_some(asio::buffer(buffer_.data() + old, kReadChunk),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    buffer_.resize(old + n);
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::operation_aborted)
        QLOG_ERROR(kTarget, fmt::format("Error reading from stream: {}", ec.message()));
      end_ = true;
    }
  }
}

asio::awaitable<bool> ProbeTolerantTransport::answer_parse_error() {
  // A named argument: GCC 12 destroys a temporary passed to a co_awaited coroutine call twice.
  std::string line = parse_error_line();
  auto sent = co_await send(std::move(line));
  co_return sent.has_value();
}

asio::awaitable<std::optional<ClientMessage>> ProbeTolerantTransport::receive() {
  for (;;) {
    const LineStatus status = co_await next_line();
    if (status == LineStatus::end) co_return std::nullopt;
    if (status == LineStatus::too_long) {
      if (!co_await answer_parse_error()) co_return std::nullopt;
      continue;
    }
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);

    if (!common::utf8::is_valid(line)) {
      QLOG_DEBUG(kTarget, "Parse error on incoming message: invalid UTF-8");
      if (!co_await answer_parse_error()) co_return std::nullopt;
      continue;
    }
    auto decoded = decode_client_message(line);
    if (!decoded) {
      const auto generic = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!generic.is_discarded() && generic.is_object()) {
        const auto method = generic.find("method");
        if (method != generic.end() && method->is_string()) {
          const std::string& m = method->get_ref<const std::string&>();
          if (!generic.contains("id") && !is_standard_request(m) && !is_known_notification(m)) {
            QLOG_TRACE(kTarget, fmt::format("Ignoring non-MCP notification '{}' for compatibility", excerpt(m)));
            continue;
          }
          if (m.starts_with("notifications/") && !is_known_notification(m)) continue;
        }
      }
      QLOG_DEBUG(kTarget, fmt::format("Failed to parse message {}: {} | Error: {}", "receive", excerpt(line),
                                      excerpt(decoded.error())));
      QLOG_DEBUG(kTarget, fmt::format("Parse error on incoming message: {}", excerpt(decoded.error())));
      if (!co_await answer_parse_error()) co_return std::nullopt;
      continue;
    }

    auto* request = std::get_if<Request>(&*decoded);
    if (initialized_ || !request || request->method == "ping") co_return std::move(*decoded);
    if (request->method == "initialize") {
      initialized_ = true;
      co_return std::move(*decoded);
    }
    QLOG_WARN("quarn_mcp::handshake", "rejecting pre-initialize request, awaiting initialize",
              {{"method", excerpt(request->method)}});
    // A named argument: GCC 12 destroys a temporary passed to a co_awaited coroutine call twice.
    std::string refusal = error_line(
        request->id,
        RpcError{kMethodNotFound, request->method +
                                      " is not supported before initialize; this server uses the initialize handshake"});
    auto sent = co_await send(std::move(refusal));
    if (!sent) co_return std::nullopt;
  }
}

asio::awaitable<std::expected<void, TransportError>> ProbeTolerantTransport::send(std::string line) {
  auto permit = co_await permit_.async_lock(never_);
  if (closed_.load(std::memory_order_acquire)) co_return std::unexpected(TransportError{"Transport is closed"});
  line += '\n';
  auto [ec, n] = co_await asio::async_write(output_, asio::buffer(line), asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(TransportError{"Transport [ProbeTolerantTransport] error: " + ec.message()});
  co_return std::expected<void, TransportError>{};
}

}  // namespace quarn_mcp
