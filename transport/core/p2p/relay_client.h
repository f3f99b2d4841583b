// RelayClient: this endpoint's connection to one relay server (relay_protocol.h), kept up with
// reconnects. Lives on the endpoint's strand: every member function must be called there.
//
// - States: connecting (also while waiting to reconnect after a failure without a denial),
//   connected (the server accepted our key), disconnected (after a failure; with the server's
//   reason when it denied us). Reconnects back off from 100 ms to 5 s; after a denial 30 s.
// - `send` queues one datagram for a peer's key; it is dropped (false) while not connected or when
//   8 MiB are already queued: QUIC retransmits what was lost.
// - Received datagrams go to EndpointCore::on_relay_datagram; state changes to
//   EndpointCore::relay_state_changed.
// - https URLs: TLS (relay_stream.h) with the server's certificate checked against the system's
//   trusted certificates and the URL's host; one that does not verify leaves the relay
//   disconnected with the reason.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/any_io_executor.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/core/p2p/endpoint.h"
#include "transport/core/p2p/keys.h"
#include "transport/core/p2p/options.h"
#include "transport/core/p2p/relay_stream.h"
#include "transport/core/p2p/relay_url.h"

namespace tovanik::transport::p2p {

class EndpointCore;

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  RelayClient(std::weak_ptr<EndpointCore> endpoint, asio::any_io_executor strand, RelayUrl url,
              RelayConfig config, SecretKey key, std::optional<std::string> extra_trust_file = std::nullopt);

  void start();
  void stop();
  // Drops the current connection and connects again at once.
  void reconnect();
  bool connected() const { return state_ == RelayStatus::State::Connected; }
  bool send(const PublicKey& to, std::span<const std::uint8_t> datagram);
  RelayStatus status() const;
  const RelayUrl& url() const { return url_; }

 private:
  asio::awaitable<void> run();
  asio::awaitable<std::string> session();
  asio::awaitable<void> write_loop(std::shared_ptr<RelayStream> stream);
  void set_state(RelayStatus::State state);

  std::weak_ptr<EndpointCore> endpoint_;
  asio::any_io_executor strand_;
  RelayUrl url_;
  RelayConfig config_;
  SecretKey key_;
  std::optional<std::string> extra_trust_file_;
  std::shared_ptr<TlsCredentials> tls_;  // loaded at the first https connection
  std::shared_ptr<RelayStream> stream_;
  asio::steady_timer write_signal_;
  asio::steady_timer backoff_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t queued_bytes_ = 0;
  RelayStatus::State state_ = RelayStatus::State::Connecting;
  std::optional<std::string> last_failure_;
  std::optional<std::string> denied_;
  bool stopped_ = false;
  bool skip_backoff_ = false;
};

}  // namespace tovanik::transport::p2p
