/*
 * Runs GnuTLS over an Asio socket without letting GnuTLS touch the socket: its callbacks only move
 * bytes to and from memory, and the coroutines do the waiting. Ciphertext arrives through fill
 * into in_, where pull takes it, and leaves through push into out_, which flush sends. When a
 * GnuTLS call runs short of input, the handshake and read loops await fill and repeat the call.
 * Without a session, write and read_some go straight to the socket, so a wanted handshake must
 * finish before the first of them.
 */
#include "transport/core/p2p/relay_stream.h"

// GCC 12 reports the frame deallocation of some Asio coroutines as mismatched (a false positive of its
// coroutine lowering; Asio allocates and frees the frame with its own matched pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gnutls/gnutls.h>

#include <asio/ip/address.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tovanik::transport::p2p {

namespace {

class TlsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  // Values are stored positive while GnuTLS numbers its errors below zero, so the sign is turned
  // back: tls_error keeps -54 as 54, and the lookup uses -54 again.
  std::string message(int value) const override { return gnutls_strerror(-value); }
};

std::error_code tls_error(long code) { return {static_cast<int>(-code), tls_category()}; }

// Both codes ask for the same call to be repeated. They are kept apart from other non-fatal codes
// because a read or handshake must first fetch new input.
bool retry(long code) { return code == GNUTLS_E_AGAIN || code == GNUTLS_E_INTERRUPTED; }

}  // namespace

const std::error_category& tls_category() {
  static const TlsCategory category;
  return category;
}

TlsCredentials::~TlsCredentials() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

std::expected<std::shared_ptr<TlsCredentials>, P2pError> TlsCredentials::client(
    const std::optional<std::string>& extra_trust_file) {
  std::shared_ptr<TlsCredentials> c(new TlsCredentials());
  if (int rc = gnutls_certificate_allocate_credentials(&c->credentials_); rc < 0) {
    // Leaves the destructor nothing to free. After a successful allocation, each early return
    // frees the credentials through the shared pointer.
    c->credentials_ = nullptr;
    return p2p_failure(P2pError::Kind::Identity, std::string("TLS credentials: ") + gnutls_strerror(rc));
  }
  // The result is the number of certificates loaded, so only a negative one fails here, while the
  // extra file below must yield at least one.
  if (int rc = gnutls_certificate_set_x509_system_trust(c->credentials_); rc < 0) {
    return p2p_failure(P2pError::Kind::Identity,
                       std::string("loading the system's trusted certificates: ") + gnutls_strerror(rc));
  }
  if (extra_trust_file) {
    const int rc = gnutls_certificate_set_x509_trust_file(c->credentials_, extra_trust_file->c_str(), GNUTLS_X509_FMT_PEM);
    if (rc <= 0) {
      return p2p_failure(P2pError::Kind::Identity, "loading trusted certificates from " + *extra_trust_file + ": " +
                             (rc < 0 ? gnutls_strerror(rc) : "none found"));
    }
  }
  return c;
}

std::expected<std::shared_ptr<TlsCredentials>, P2pError> TlsCredentials::server(std::string_view certificate_pem,
                                                                                  std::string_view key_pem) {
  std::shared_ptr<TlsCredentials> c(new TlsCredentials());
  if (int rc = gnutls_certificate_allocate_credentials(&c->credentials_); rc < 0) {
    c->credentials_ = nullptr;
    return p2p_failure(P2pError::Kind::Identity, std::string("TLS credentials: ") + gnutls_strerror(rc));
  }
  // The datums borrow the caller's memory and carry its length, so the views need no terminating
  // zero.
  const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(certificate_pem.data())),
                            static_cast<unsigned>(certificate_pem.size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
                           static_cast<unsigned>(key_pem.size())};
  if (int rc = gnutls_certificate_set_x509_key_mem(c->credentials_, &cert, &key, GNUTLS_X509_FMT_PEM); rc < 0) {
    return p2p_failure(P2pError::Kind::Identity,
                       std::string("loading the certificate and key: ") + gnutls_strerror(rc));
  }
  return c;
}

RelayStream::RelayStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

RelayStream::~RelayStream() {
  // The members are destroyed after this body, so credentials_ still holds what the session refers
  // to.
  if (session_) gnutls_deinit(session_);
}

void RelayStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

// Takes all bytes at once, so GnuTLS never has to wait for output; they stay in out_ until a
// flush.
long RelayStream::push(void* self, const void* data, std::size_t size) {
  auto* s = static_cast<RelayStream*>(self);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  s->out_.insert(s->out_.end(), bytes, bytes + size);
  return static_cast<long>(size);
}

long RelayStream::pull(void* self, void* data, std::size_t size) {
  auto* s = static_cast<RelayStream*>(self);
  const std::size_t available = s->in_.size() - s->in_pos_;
  if (available == 0) {
    // GnuTLS turns this into GNUTLS_E_AGAIN, which makes the caller fill and repeat. Returning 0
    // instead would mean the end of the connection.
    gnutls_transport_set_errno(s->session_, EAGAIN);
    return -1;
  }
  const std::size_t n = std::min(size, available);
  std::memcpy(data, s->in_.data() + s->in_pos_, n);
  s->in_pos_ += n;
  return static_cast<long>(n);
}

// Answers from in_ alone and ignores the time limit, because waiting here would block the thread
// that runs the coroutines.
int RelayStream::pull_timeout(void* self, unsigned int) {
  auto* s = static_cast<RelayStream*>(self);
  return s->in_.size() > s->in_pos_ ? 1 : 0;
}

// The host is held by reference and must stay alive until the awaited handshake ends.
asio::awaitable<std::string> RelayStream::handshake_client(std::shared_ptr<TlsCredentials> credentials,
                                                          const std::string& host) {
  credentials_ = std::move(credentials);
  if (int rc = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK); rc < 0) {
    session_ = nullptr;
    co_return std::string("TLS: ") + gnutls_strerror(rc);
  }
  if (int rc = gnutls_set_default_priority(session_); rc < 0) co_return std::string("TLS: ") + gnutls_strerror(rc);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_->get());
  std::error_code not_ip;
  asio::ip::make_address(host, not_ip);
  if (not_ip) gnutls_server_name_set(session_, GNUTLS_NAME_DNS, host.data(), host.size());
  // The certificate must chain to a trusted one and name this host (DNS name or IP address).
  gnutls_session_set_verify_cert(session_, host.c_str(), 0);
  co_return co_await handshake();
}

asio::awaitable<std::string> RelayStream::handshake_server(std::shared_ptr<TlsCredentials> credentials) {
  credentials_ = std::move(credentials);
  if (int rc = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NONBLOCK); rc < 0) {
    session_ = nullptr;
    co_return std::string("TLS: ") + gnutls_strerror(rc);
  }
  if (int rc = gnutls_set_default_priority(session_); rc < 0) co_return std::string("TLS: ") + gnutls_strerror(rc);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_->get());
  gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
  co_return co_await handshake();
}

asio::awaitable<std::string> RelayStream::handshake() {
  // The session keeps this raw pointer for its callbacks, so the stream must stay at one address;
  // the deleted copy operations rule out moves too.
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_push_function(session_, &RelayStream::push);
  gnutls_transport_set_pull_function(session_, &RelayStream::pull);
  gnutls_transport_set_pull_timeout_function(session_, &RelayStream::pull_timeout);
  for (;;) {
    const int rc = gnutls_handshake(session_);
    // Comes before the look at rc, because a finished handshake may still have its last message in
    // out_ and a failed one its alert. Returning first would leave the peer without it.
    if (auto ec = co_await flush()) co_return "TLS handshake: " + ec.message();
    if (rc == 0) co_return std::string();
    if (retry(rc)) {
      if (auto ec = co_await fill()) {
        co_return ec == asio::error::eof ? std::string("TLS handshake: the peer closed the connection")
                                         : "TLS handshake: " + ec.message();
      }
      continue;
    }
    if (!gnutls_error_is_fatal(rc)) continue;
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      std::string reason = "the certificate does not verify";
      gnutls_datum_t text{};
      if (gnutls_certificate_verification_status_print(gnutls_session_get_verify_cert_status(session_),
                                                       GNUTLS_CRT_X509, &text, 0) == 0) {
        reason += std::string(": ") + reinterpret_cast<const char*>(text.data);
        gnutls_free(text.data);
        while (!reason.empty() && reason.back() == ' ') reason.pop_back();
      }
      co_return reason;
    }
    co_return std::string("TLS handshake: ") + gnutls_strerror(rc);
  }
}

asio::awaitable<std::error_code> RelayStream::fill() {
  // The buffer restarts only when pull has used all of it; otherwise new bytes go behind the rest.
  // With 100 bytes in in_ and in_pos_ at 60, a read of 300 gives 400 bytes and leaves the position
  // at 60.
  if (in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  }
  const std::size_t old = in_.size();
  in_.resize(old + 16 * 1024);
  std::error_code ec;
  const std::size_t n = co_await socket_.async_read_some(asio::buffer(in_.data() + old, 16 * 1024),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  in_.resize(old + n);
  co_return ec;
}

asio::awaitable<std::error_code> RelayStream::flush() {
  // The running flush loops until out_ is empty, so it also sends what this caller queued. If that
  // fails later, a later flush reports it from write_error_.
  if (flushing_) co_return write_error_;
  flushing_ = true;
  std::error_code ec = write_error_;
  while (!ec && !out_.empty()) {
    // The socket write points into sending_ while suspended, and push may meanwhile append to out_
    // and reallocate it. The swap keeps the two apart, and the loop then sends what was added, in
    // order.
    sending_.swap(out_);
    out_.clear();
    co_await asio::async_write(socket_, asio::buffer(sending_), asio::redirect_error(asio::use_awaitable, ec));
    sending_.clear();
  }
  // Kept for good: a record may have gone out in part, so later flushes return the error and send
  // nothing more.
  if (ec) write_error_ = ec;
  flushing_ = false;
  co_return ec;
}

asio::awaitable<std::error_code> RelayStream::write(std::span<const asio::const_buffer> buffers) {
  std::error_code ec;
  // Nothing is queued without a session, so a second write must not start before this one
  // completes; async_write may send in several steps.
  if (!session_) {
    co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  // Many small frames go out as few records.
  std::vector<std::uint8_t> plain;
  for (const auto& b : buffers) {
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    plain.insert(plain.end(), p, p + b.size());
  }
  std::size_t at = 0;
  // One call takes at most one record, normally up to 16384 bytes, so 40000 bytes become 16384,
  // 16384 and 7232. The loop never suspends, so the records of two writes do not mix.
  while (at < plain.size()) {
    const long rc = gnutls_record_send(session_, plain.data() + at, plain.size() - at);
    if (retry(rc)) continue;
    if (rc < 0) co_return tls_error(rc);
    at += static_cast<std::size_t>(rc);
  }
  co_return co_await flush();
}

asio::awaitable<std::size_t> RelayStream::read_some(asio::mutable_buffer buffer, std::error_code& ec) {
  ec.clear();
  if (!session_) {
    co_return co_await socket_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  }
  for (;;) {
    const long rc = gnutls_record_recv(session_, buffer.data(), buffer.size());
    // Reading may answer the peer (a key update, an alert).
    if (!out_.empty()) {
      if (auto e = co_await flush()) {
        ec = e;
        co_return 0;
      }
    }
    if (rc > 0) co_return static_cast<std::size_t>(rc);
    if (rc == 0) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (retry(rc)) {
      if ((ec = co_await fill())) co_return 0;
      continue;
    }
    if (!gnutls_error_is_fatal(static_cast<int>(rc))) continue;
    ec = tls_error(rc);
    co_return 0;
  }
}

asio::awaitable<std::size_t> RelayStream::read_head(std::string& head, std::size_t max, std::error_code& ec) {
  std::vector<char> buf(4096);
  for (;;) {
    // Searched before the limit is tested, so a terminator from the last read counts even past
    // max: with 8191 bytes and a max of 8192, one more read may bring head to 12287.
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) co_return end + 4;
    if (head.size() >= max) {
      ec = asio::error::message_size;
      co_return 0;
    }
    const std::size_t n = co_await read_some(asio::buffer(buf), ec);
    if (ec) co_return 0;
    head.append(buf.data(), n);
  }
}

}  // namespace tovanik::transport::p2p
