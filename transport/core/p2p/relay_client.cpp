/*
 * Keeps one relay connection going: run repeats session until stopped and sleeps on backoff_
 * between attempts. A session resolves, connects, does TLS if the URL asks for it, upgrades over
 * HTTP, then reads frames and hands datagrams to the endpoint. The first challenge starts
 * write_loop, which drains queue_ onto the same stream. Reader and writer share queue_,
 * write_signal_ and the stream without locks, because both run on one strand. stop and reconnect
 * step in by setting a flag, cancelling timers and closing the stream.
 */
#include "transport/core/p2p/relay_client.h"

#include <algorithm>

// GCC 12 reports the frame deallocation of some Asio coroutines as mismatched (a false positive of its
// coroutine lowering; Asio allocates and frees the frame with its own matched pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "transport/core/p2p/endpoint_core.h"
#include "transport/core/p2p/relay_protocol.h"

namespace tovanik::transport::p2p {

namespace {
constexpr std::size_t kMaxQueued = 8u << 20;
constexpr auto kKeepAlive = std::chrono::seconds(5);
constexpr auto kReadTimeout = std::chrono::seconds(20);
}  // namespace

RelayClient::RelayClient(std::weak_ptr<EndpointCore> endpoint, asio::any_io_executor strand, RelayUrl url,
                         RelayConfig config, SecretKey key, std::optional<std::string> extra_trust_file)
    : endpoint_(std::move(endpoint)),
      strand_(strand),
      url_(std::move(url)),
      config_(config),
      key_(std::move(key)),
      extra_trust_file_(std::move(extra_trust_file)),
      write_signal_(strand),
      backoff_(strand) {}

void RelayClient::start() { asio::co_spawn(strand_, run(), asio::detached); }

// The cancelled timers and the closed stream wake the coroutines, which find stopped_ set and
// leave. Nothing sets the flag back, so a stopped client cannot be started again.
void RelayClient::stop() {
  stopped_ = true;
  backoff_.cancel();
  write_signal_.cancel();
  if (stream_) stream_->close();
  queue_.clear();
  queued_bytes_ = 0;
}

// Works in either phase of run: in a session, closing the stream ends it and the flag makes the
// following wait zero; during the wait, cancelling backoff_ ends it early.
void RelayClient::reconnect() {
  skip_backoff_ = true;
  backoff_.cancel();
  if (stream_) stream_->close();
}

RelayStatus RelayClient::status() const {
  RelayStatus s{url_, state_, last_failure_, std::nullopt};
  if (state_ == RelayStatus::State::Disconnected) s.denied_reason = denied_;
  return s;
}

void RelayClient::set_state(RelayStatus::State state) {
  state_ = state;
  if (auto ep = endpoint_.lock()) ep->relay_state_changed();
}

bool RelayClient::send(const PublicKey& to, std::span<const std::uint8_t> datagram) {
  if (!connected() || queued_bytes_ > kMaxQueued || datagram.size() > relay::kMaxDatagram) return false;
  queue_.push_back(relay::encode_frame(relay::FrameType::Send, to.bytes(), datagram));
  queued_bytes_ += queue_.back().size();
  // Wakes a writer that waits for work. If the writer is busy writing, this does nothing, and it
  // finds the frame when it next looks at queue_.
  write_signal_.cancel();
  return true;
}

asio::awaitable<void> RelayClient::run() {
  auto self = shared_from_this();
  auto delay = std::chrono::milliseconds(100);
  while (!stopped_) {
    set_state(RelayStatus::State::Connecting);
    std::string failure = co_await session();
    if (stopped_) break;
    // Stored before set_state, so that an endpoint asking for the status from its callback sees
    // the reason.
    last_failure_ = failure;
    set_state(RelayStatus::State::Disconnected);
    queue_.clear();
    queued_bytes_ = 0;
    // Only an Accepted frame clears denied_, so after a denial even a failed connect waits 30 s.
    // Without one the wait is delay, which doubles each round: 100, 200, 400 and so on to 3200,
    // then 5000 ms.
    std::chrono::milliseconds wait = denied_ ? std::chrono::milliseconds(30'000) : delay;
    if (skip_backoff_) {
      wait = std::chrono::milliseconds(0);
      skip_backoff_ = false;
    }
    delay = std::min(delay * 2, std::chrono::milliseconds(5000));
    backoff_.expires_after(wait);
    std::error_code ec;
    co_await backoff_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Still set here only if reconnect came during the wait. It has done its work by then; left
    // set, it would also remove the wait after the next failure.
    if (skip_backoff_) skip_backoff_ = false;
  }
}

asio::awaitable<std::string> RelayClient::session() {
  using asio::ip::tcp;
  std::error_code ec;
  if (url_.tls() && !tls_) {
    auto credentials = TlsCredentials::client(extra_trust_file_);
    if (!credentials) co_return credentials.error().message;
    tls_ = *credentials;
  }
  tcp::resolver resolver(strand_);
  auto results = co_await resolver.async_resolve(url_.host(), std::to_string(url_.port()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "resolving " + url_.host() + ": " + ec.message();
  // stop does not cancel the resolver, and a stop during it found no stream of this session to
  // close, so the flag must be checked before one is opened.
  if (stopped_) co_return std::string("stopped");
  auto stream = std::make_shared<RelayStream>(tcp::socket(strand_));
  stream_ = stream;
  co_await asio::async_connect(stream->socket(), results, asio::redirect_error(asio::use_awaitable, ec));
  if (stopped_) co_return std::string("stopped");
  if (ec) co_return "connecting: " + ec.message();
  stream->socket().set_option(tcp::no_delay(true), ec);
  asio::steady_timer read_deadline(strand_);
  // Limits the next step: unless the timer is cancelled or re-armed in time, the stream is closed.
  // The handler holds its own pointer to the stream, because it may still run after session has
  // returned.
  auto close_after = [&read_deadline, stream](auto timeout) {
    read_deadline.expires_after(timeout);
    read_deadline.async_wait([stream](std::error_code e) {
      if (!e) stream->close();
    });
  };
  if (url_.tls()) {
    close_after(kReadTimeout);
    std::string problem = co_await stream->handshake_client(tls_, url_.host());
    read_deadline.cancel();
    if (stopped_) co_return std::string("stopped");
    if (!problem.empty()) {
      stream->close();
      co_return problem;
    }
  }
  const std::string request =
      relay::upgrade_request(url_.host(), url_.port(), url_.port() == (url_.tls() ? 443 : 80), url_.path());
  ec = co_await stream->write(asio::buffer(request));
  if (ec) co_return "sending the upgrade: " + ec.message();
  std::string head;
  close_after(kReadTimeout);
  const std::size_t head_size = co_await stream->read_head(head, relay::kMaxHttpHead, ec);
  read_deadline.cancel();
  if (ec) co_return "reading the upgrade answer: " + ec.message();
  auto status = relay::parse_response_status(std::string_view(head).substr(0, head_size));
  if (!status) co_return status.error().message;
  if (*status != 101) co_return "the relay answered HTTP status " + std::to_string(*status);

  relay::FrameDecoder decoder;
  std::optional<PublicKey> last_sender;
  // The read may run past the HTTP head into the first frames. With 150 bytes read and a head of
  // 130, the last 20 go to the decoder, as the socket will not deliver them again.
  if (head.size() > head_size) {
    if (auto problem = decoder.feed(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(head.data()) + head_size, head.size() - head_size))) {
      co_return *problem;
    }
  }
  bool writer_started = false;
  std::vector<std::uint8_t> buf(64 * 1024);
  std::string failure;
  for (;;) {
    while (auto frame = decoder.next()) {
      switch (frame->type) {
        case relay::FrameType::Challenge: {
          const auto signature = key_.sign(relay::auth_message(frame->payload));
          std::vector<std::uint8_t> payload(key_.public_key().bytes().begin(), key_.public_key().bytes().end());
          payload.insert(payload.end(), signature.begin(), signature.end());
          queue_.push_front(relay::encode_frame(relay::FrameType::Auth, payload));
          // A repeated challenge is answered again but must not start a second writer, whose
          // writes could mix with those of the first.
          if (!writer_started) {
            writer_started = true;
            asio::co_spawn(strand_, write_loop(stream), asio::detached);
          }
          write_signal_.cancel();
          break;
        }
        case relay::FrameType::Accepted:
          denied_.reset();
          last_failure_.reset();
          set_state(RelayStatus::State::Connected);
          break;
        case relay::FrameType::Denied:
          denied_ = std::string(frame->payload.begin(), frame->payload.end());
          failure = "access denied: " + *denied_;
          break;
        case relay::FrameType::Receive: {
          // Decoding a key as a curve point costs far more than a datagram: remember the last sender.
          if (!last_sender || !std::equal(last_sender->bytes().begin(), last_sender->bytes().end(),
                                          frame->payload.begin())) {
            // A key that does not decode leaves last_sender empty, and the datagram is dropped.
            // check_frame has ensured at least 33 bytes, so taking 32 here and the rest below
            // stays in range.
            last_sender = PublicKey::from_bytes(std::span<const std::uint8_t>(frame->payload.data(), 32));
          }
          auto ep = endpoint_.lock();
          if (last_sender && ep) {
            ep->on_relay_datagram(url_, *last_sender, std::span<const std::uint8_t>(frame->payload).subspan(32));
          }
          break;
        }
        case relay::FrameType::NotHere: {
          auto absent = PublicKey::from_bytes(frame->payload);
          auto ep = endpoint_.lock();
          if (absent && ep) ep->on_relay_not_here(url_, *absent);
          break;
        }
        case relay::FrameType::KeepAlive:
          break;
        default:
          failure = "unexpected relay frame";
          break;
      }
      if (!failure.empty()) break;
    }
    if (!failure.empty()) break;
    // Datagrams just delivered may have produced answers.
    if (auto ep = endpoint_.lock()) ep->flush_touched();
    // Limits silence, not the session: the 20 s start anew with every read.
    close_after(kReadTimeout);
    const std::size_t n = co_await stream->read_some(asio::buffer(buf), ec);
    read_deadline.cancel();
    if (ec) {
      failure = ec == asio::error::eof ? std::string("the relay closed the connection") : "reading: " + ec.message();
      break;
    }
    if (auto problem = decoder.feed(std::span<const std::uint8_t>(buf.data(), n))) {
      failure = *problem;
      break;
    }
  }
  stream->close();
  write_signal_.cancel();
  co_return failure;
}

// Bound to the stream passed in rather than to stream_, so a writer left over from an old session
// cannot write to the new connection.
asio::awaitable<void> RelayClient::write_loop(std::shared_ptr<RelayStream> stream) {
  auto self = shared_from_this();
  auto last_write = std::chrono::steady_clock::now();
  std::vector<std::vector<std::uint8_t>> batch;
  std::vector<asio::const_buffer> buffers;
  while (stream->is_open() && !stopped_) {
    if (queue_.empty()) {
      write_signal_.expires_at(last_write + kKeepAlive);
      std::error_code ec;
      co_await write_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!stream->is_open() || stopped_) break;
      // No error means that the timer ran out instead of being cancelled. The queue is checked
      // again because a frame may have come in between the expiry and this line.
      if (!ec && queue_.empty()) queue_.push_back(relay::encode_frame(relay::FrameType::KeepAlive, {}));
      continue;
    }
    batch.clear();
    buffers.clear();
    while (!queue_.empty() && batch.size() < 64) {
      // Auth and KeepAlive frames were never added to the count. Taking out an Auth frame of 101
      // bytes while the count is 0 subtracts 0, where a plain subtraction would wrap around.
      queued_bytes_ -= std::min(queued_bytes_, queue_.front().size());
      // batch owns the bytes until the write ends: buffers only points at them, and queue_ may
      // change meanwhile.
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    for (auto& frame : batch) buffers.emplace_back(asio::buffer(frame));
    std::error_code ec;
    ec = co_await stream->write(buffers);
    if (ec) {
      stream->close();
      break;
    }
    last_write = std::chrono::steady_clock::now();
  }
}

}  // namespace tovanik::transport::p2p
