// RelayStream: the byte stream under a relay connection, TCP alone (http) or a TLS session over TCP
// (https, GnuTLS). Used by the relay client and by the test relay program. Not thread-safe: all calls
// on one strand. One coroutine may read while another writes.
//
// - TlsCredentials::client verifies the server against the system trust store (plus, for tests
//   only, one more PEM file of trusted certificates); `handshake_client` checks the certificate
//   against the host name or IP address of the URL and sends the name (SNI) when it is a DNS name.
// - Writes encrypt into a buffer that one coroutine at a time flushes to the socket; a write made
//   while another flushes returns once its bytes are queued behind.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "transport/core/p2p/p2p_error.h"

struct gnutls_session_int;
struct gnutls_certificate_credentials_st;

namespace tovanik::transport::p2p {

// Errors of GnuTLS as error codes (value: the negated GnuTLS error number).
const std::error_category& tls_category();

class TlsCredentials {
 public:
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  // Both fail with kind Identity (credentials or certificates that cannot be loaded).
  static std::expected<std::shared_ptr<TlsCredentials>, P2pError> client(
      const std::optional<std::string>& extra_trust_file);
  // PEM certificate chain and private key.
  static std::expected<std::shared_ptr<TlsCredentials>, P2pError> server(std::string_view certificate_pem,
                                                                           std::string_view key_pem);
  gnutls_certificate_credentials_st* get() const { return credentials_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_st* credentials_ = nullptr;
};

class RelayStream {
 public:
  explicit RelayStream(asio::ip::tcp::socket socket);
  ~RelayStream();
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  asio::ip::tcp::socket& socket() { return socket_; }
  bool is_open() const { return socket_.is_open(); }
  void close();

  // Empty on success, else why the handshake failed.
  asio::awaitable<std::string> handshake_client(std::shared_ptr<TlsCredentials> credentials, const std::string& host);
  asio::awaitable<std::string> handshake_server(std::shared_ptr<TlsCredentials> credentials);

  asio::awaitable<std::error_code> write(std::span<const asio::const_buffer> buffers);
  asio::awaitable<std::error_code> write(asio::const_buffer buffer) {
    co_return co_await write(std::span<const asio::const_buffer>(&buffer, 1));
  }
  // A clean end of the peer's data reads as asio::error::eof.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, std::error_code& ec);
  // Reads until "\r\n\r\n" into `head` (bytes after it may follow); returns the size up to and
  // including it. More than `max` bytes without it: asio::error::message_size.
  asio::awaitable<std::size_t> read_head(std::string& head, std::size_t max, std::error_code& ec);

 private:
  static long push(void* self, const void* data, std::size_t size);
  static long pull(void* self, void* data, std::size_t size);
  static int pull_timeout(void* self, unsigned int ms);
  asio::awaitable<std::string> handshake();
  asio::awaitable<std::error_code> flush();
  asio::awaitable<std::error_code> fill();

  asio::ip::tcp::socket socket_;
  std::shared_ptr<TlsCredentials> credentials_;
  gnutls_session_int* session_ = nullptr;
  std::vector<std::uint8_t> in_;
  std::size_t in_pos_ = 0;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> sending_;
  bool flushing_ = false;
  std::error_code write_error_;
};

}  // namespace tovanik::transport::p2p
