// LoopbackProxy: a TCP listener on 127.0.0.1 (port chosen by the system) whose every connection
// becomes one tunnel to one host peer, through `endpoint::Shared::open_stream` and the pipe.
//
// Contract
// - Made by `endpoint::Endpoint::proxy` (defined here). Its token is a child of the endpoint's root:
//   `close()`, dropping the LoopbackProxy, closing the endpoint or dropping its last handle stop the
//   accept loop and every tunnel at its next wake. A rebind does not end the proxy; tunnels of the
//   old generation are aborted, new ones wait for the new generation.
// - A tunnel waits (at most the endpoint's hold bound, 10 s, from acceptance) for a settled endpoint
//   before it reads anything; past that, or when the endpoint closes, it is reset without a reply.
// - Then connect_request.h decides: a raw tunnel carries every byte unchanged and writes no reply;
//   a CONNECT tunnel answers 200 (or 502 when the host cannot be reached) and sends the bytes after
//   the header first on the stream; a bad request gets 400. A reply is followed by an orderly close;
//   a raw tunnel that cannot reach the host, and every read or write failure, by a reset.
// - The CONNECT target is checked for form only: every tunnel leads to the proxy's one host.
// - `set_host` keeps the host's key (another key: "invalid host address: a loopback port carries to
//   one host"); new addresses drop a cached connection unless it is open and free. Running tunnels
//   keep the address they copied.
// Locks: the host lock before the endpoint's state lock. Thread-safety: every member from any thread.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>

#include "common/async/cancellation.h"
#include "transport/core/endpoint/endpoint.h"

namespace tovanik::transport::proxy {

// The host address shared by the proxy and its accept loop.
struct HostCell {
  explicit HostCell(p2p::PeerAddress host) : address(std::move(host)) {}
  std::mutex mutex;
  p2p::PeerAddress address;
};

class LoopbackProxy {
 public:
  LoopbackProxy(common::async::CancellationToken token, std::shared_ptr<HostCell> host,
                std::shared_ptr<endpoint::Shared> shared, std::uint16_t port);
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  void close();
  std::expected<void, endpoint::TransportError> set_host(endpoint::HostAddress host);
  std::uint16_t port() const { return port_; }

 private:
  common::async::CancellationToken token_;
  std::shared_ptr<HostCell> host_;
  std::shared_ptr<endpoint::Shared> shared_;
  std::uint16_t port_;
};

// Starts the accept loop on the endpoint's run time and gives the proxy.
std::shared_ptr<LoopbackProxy> start(asio::ip::tcp::acceptor listener, std::uint16_t port,
                                     std::shared_ptr<endpoint::Shared> shared, p2p::PeerAddress host);

}  // namespace tovanik::transport::proxy
