// QuicConnection: one QUIC v1 connection (client or server side) without I/O. The only place that
// sees the QUIC library; everything above talks to this class.
//
// Contract
// - Sans-I/O: datagrams come in through `receive`, go out through `Events::send_datagram` (called
//   synchronously from `receive`, `flush`, `on_expiry` and `close`); time is passed in as
//   nanoseconds of a monotonic clock; `expiry()` says when `on_expiry` must run next.
// - The connection sees one fixed (virtual) path: which UDP address or relay a datagram takes is
//   decided by the owner, never by QUIC (no migration, no path validation).
// - TLS 1.3 only, Ed25519 certificates only, a client certificate is required, the ALPN is
//   mandatory, no 0-RTT. A client accepts only the key it dialled; a server records the client's key.
// - Streams: bidirectional only. Sent bytes are kept until the peer acknowledged them, at most
//   `kStreamSendCap` bytes per stream: `stream_send` accepts only what fits, so a writer waits for
//   acknowledgements (backpressure). Flow credit is given back only as `stream_read` drains. Remote
//   streams are re-allowed one by one as they close. `open_bidi` at the limit answers `Blocked`.
// - Close: an application close keeps the connection in its closing period (about three PTO), in
//   which it answers the peer with the close again so that the peer learns code and reason.
// - `Events::on_change` is called whenever something a waiter may be waiting for changed (data,
//   credit, new streams, handshake, close); `on_connection_id` for every connection ID that starts
//   or stops naming this connection.
// Not thread-safe: every call of one connection must come from one strand.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/core/p2p/keys.h"
#include "transport/core/p2p/p2p_error.h"
#include "transport/core/p2p/options.h"
#include "transport/core/p2p/tls_identity.h"

namespace tovanik::transport::p2p {

using Timestamp = std::uint64_t;  // nanoseconds, monotonic

inline constexpr std::size_t kConnectionIdSize = 16;
inline constexpr std::size_t kStreamSendCap = 1 << 20;
// UDP payload sizes: every path carries kMinDatagram (QUIC's own floor); no datagram is ever larger
// than kMaxDatagram (a quarter of the largest UDP payload, so four go in one segmented send).
inline constexpr std::size_t kMinDatagram = 1200;
inline constexpr std::size_t kMaxDatagram = 16376;

struct QuicConfig {
  bool server = false;
  std::shared_ptr<TlsIdentity> identity;
  std::optional<PublicKey> expected_peer;  // client: the dialled key
  std::vector<std::string> alpns;          // client: exactly one; server: the acceptable ones
  TransportConfig transport;
  bool omit_certificate = false;  // tests only
  // The largest datagram any path of this connection may carry (kMinDatagram..kMaxDatagram): packets never
  // exceed it, and congestion control counts in packets of this size.
  std::size_t max_datagram = kMinDatagram;
};

// Why a connection ended.
struct CloseError {
  enum class Kind { Application, Transport, IdleTimeout, Local };
  Kind kind = Kind::Local;
  std::uint64_t code = 0;
  std::string reason;
  bool by_peer = false;
};

struct StreamRead {
  std::size_t bytes = 0;
  bool fin = false;                      // all data read and the peer finished
  std::optional<std::uint64_t> reset;    // the peer reset its sending side with this code
  bool closed = false;                   // stopped locally or gone with the connection
};

class QuicConnection {
 public:
  class Events {
   public:
    virtual ~Events() = default;
    virtual void send_datagram(std::span<const std::uint8_t> datagram) = 0;
    // Datagrams of `segment` bytes each (the last may be shorter), back to back: one send where the path
    // allows it. By default one send_datagram each.
    virtual void send_datagrams(std::span<const std::uint8_t> datagrams, std::size_t segment) {
      for (std::size_t at = 0; at < datagrams.size(); at += segment) {
        send_datagram(datagrams.subspan(at, std::min(segment, datagrams.size() - at)));
      }
    }
    // The largest datagram the path in use carries now (at least kMinDatagram; sizes above kMaxDatagram are
    // not used). Asked once per flush after the handshake, so packets follow a change of path.
    virtual std::size_t datagram_limit() { return kMinDatagram; }
    virtual void on_connection_id(std::span<const std::uint8_t> id, bool added) = 0;
    virtual void on_change() = 0;
  };

  enum class State { Handshaking, Established, Closing, Draining, Closed };
  enum class OpenError { Blocked, Closed };

  // Set-up failures are of kind Quic (the QUIC state, or no Initial) or Tls (the TLS session).
  static std::expected<std::unique_ptr<QuicConnection>, P2pError> client(QuicConfig config, Events* events,
                                                                            Timestamp now);
  // From the first datagram of a client (an Initial packet); an error when it is none.
  static std::expected<std::unique_ptr<QuicConnection>, P2pError> server(
      QuicConfig config, Events* events, std::span<const std::uint8_t> first, Timestamp now);

  // The destination connection ID of a QUIC datagram (short headers carry kConnectionIdSize bytes): a view
  // into the datagram.
  static std::optional<std::span<const std::uint8_t>> destination_id(std::span<const std::uint8_t> datagram);
  // Whether the datagram is a client Initial a server could accept.
  static bool is_initial(std::span<const std::uint8_t> datagram);

  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  void receive(std::span<const std::uint8_t> datagram, Timestamp now);
  // Sends what congestion and flow control allow (at most `budget` datagrams).
  void flush(Timestamp now, std::size_t budget = 64);
  Timestamp expiry() const;
  void on_expiry(Timestamp now);

  State state() const;
  bool established() const { return state() == State::Established; }
  const std::optional<CloseError>& close_error() const;
  const std::optional<PublicKey>& remote_id() const;
  std::string alpn() const;

  std::expected<std::int64_t, OpenError> open_bidi();
  std::optional<std::int64_t> accept_bidi();

  std::size_t stream_send(std::int64_t id, std::span<const std::uint8_t> data);
  // Bytes `stream_send` would take now; 0 also when the sending side is over (see stream_stopped).
  std::size_t stream_send_space(std::int64_t id) const;
  // The peer asked us to stop sending (with this code), or the stream or connection is gone.
  std::optional<std::uint64_t> stream_stopped(std::int64_t id) const;
  bool stream_send_closed(std::int64_t id) const;
  // Whether everything written, FIN included, was acknowledged.
  bool stream_send_done(std::int64_t id) const;
  void stream_finish(std::int64_t id);
  void stream_reset(std::int64_t id, std::uint64_t code);
  StreamRead stream_read(std::int64_t id, std::span<std::uint8_t> into);
  void stream_stop(std::int64_t id, std::uint64_t code);
  // The application lets go of the stream: an unfinished sending side is finished, an unfinished
  // receiving side stopped with code 0; the entry goes away once the QUIC stream has closed.
  void stream_release(std::int64_t id);

  void close(std::uint64_t code, std::string_view reason, Timestamp now);

  struct Impl;

 private:
  explicit QuicConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovanik::transport::p2p
