// P2pError: why a call of the peer-to-peer layer failed. The kind says which step failed; `message`
// is the text the layers above pass on (into TransportError reasons and on to the host), so the
// texts are stable and say what is wrong without the kind's name in front. Plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace tovanik::transport::p2p {

struct P2pError {
  enum class Kind : std::uint8_t {
    Key,            // an endpoint id that is not an Ed25519 public key
    RelayUrl,       // a relay URL that does not parse
    SocketAddress,  // an "ip:port" text that does not parse, or an address of the wrong family
    Identity,       // the TLS identity, certificate or trust store could not be built or loaded
    Tls,            // a TLS session could not be set up
    Quic,           // a QUIC connection could not be set up
    Socket,         // the UDP socket could not be opened, bound or read back
    RelayProtocol,  // a relay answered outside its protocol
    Unreachable,    // no path to the peer, or the peer did not answer on any
    Connection,     // a connection failed or closed before it was usable
    Closed,         // the endpoint is closed
    Cancelled,      // the caller withdrew
  };
  Kind kind = Kind::Connection;
  std::string message;

  bool operator==(const P2pError&) const = default;
};

inline std::unexpected<P2pError> p2p_failure(P2pError::Kind kind, std::string message) {
  return std::unexpected(P2pError{kind, std::move(message)});
}

}  // namespace tovanik::transport::p2p
