// The one file that includes the QUIC library's headers (ngtcp2 0.12 with its GnuTLS helper).
#include "transport/core/p2p/quic_connection.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "transport/core/p2p/byte_queue.h"
#include "transport/core/p2p/connection_random.h"

namespace tovanik::transport::p2p {
namespace {

// TLS 1.3 only, Ed25519 signatures only, no middlebox compatibility mode (QUIC has no use for it).
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

constexpr std::uint64_t kStreamWindow = 4u << 20;
constexpr std::uint64_t kConnectionWindow = 16u << 20;
// A close packet's buffer (a close is small).
constexpr std::size_t kDatagramBuffer = 1500;
// Datagrams sent together by one flush: segmentation offload takes at most 64 of them, and one UDP
// length's worth of bytes in all (four of kMaxDatagram).
constexpr std::size_t kBatchDatagrams = 64;
constexpr std::size_t kBatchBytes = 65507;
static_assert(4 * kMaxDatagram <= kBatchBytes);
// How long the acknowledgement of a lone packet of stream data may wait for a packet of ours to ride on.
// The library acknowledges after min(max_ack_delay, RTT / 8), a few microseconds on a fast path: the
// flush that follows a request's arrival sent its acknowledgement alone, just before the answer, which
// doubled the packets (and wake-ups) of every round trip. Well below the max_ack_delay we advertise (the
// peer's loss timers allow for that much).
constexpr Timestamp kAckHold = 1'000'000;

void random_bytes(std::uint8_t* out, std::size_t n) { connection_random(out, n); }

// The priority string parsed once for the process: sessions only take a reference to it (the parse
// costs about as much as the rest of a session's set-up). Never freed; shared read-only by all threads.
gnutls_priority_t shared_priorities() {
  static const gnutls_priority_t parsed = [] {
    gnutls_priority_t p = nullptr;
    if (gnutls_priority_init(&p, kPriorities, nullptr) < 0) return gnutls_priority_t{};
    return p;
  }();
  return parsed;
}

// A port as a socket address holds it (network byte order).
constexpr std::uint16_t network_order(std::uint16_t port) {
  return std::endian::native == std::endian::little ? std::byteswap(port) : port;
}

ngtcp2_cid random_cid(std::size_t n) {
  ngtcp2_cid cid{};
  cid.datalen = n;
  random_bytes(cid.data, n);
  return cid;
}

}  // namespace

struct QuicConnection::Impl {
  struct Stream {
    Stream(std::int64_t stream_id, BlockPool& pool) : id(stream_id), send(pool), recv(pool) {}
    std::int64_t id = -1;
    // Sending side: bytes [acked, end) are kept (QUIC points into them until they are acknowledged);
    // [sent, end) are not yet handed to QUIC.
    ByteQueue send;
    std::uint64_t acked = 0;
    std::uint64_t sent = 0;
    std::uint64_t end = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool send_closed = false;  // reset by us
    std::optional<std::uint64_t> stop_code;
    // Receiving side.
    ByteQueue recv;
    bool recv_fin = false;
    std::optional<std::uint64_t> reset_code;
    bool recv_stopped = false;
    bool quic_closed = false;
    bool released = false;
  };

  QuicConfig config;
  Events* events = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_sockaddr_in6 local_addr{};
  ngtcp2_sockaddr_in6 remote_addr{};
  ngtcp2_path path{};
  State state = State::Handshaking;
  std::optional<CloseError> close_error;
  std::optional<PublicKey> remote_id;
  Timestamp closing_deadline = 0;
  std::vector<std::uint8_t> close_packet;
  // Blocks of the streams' bytes, kept for reuse up to the send cap of one stream (declared before the
  // streams, which give their blocks back when they go).
  BlockPool pool{kStreamSendCap / BlockPool::kBlockSize};
  std::map<std::int64_t, Stream> streams;
  std::deque<std::int64_t> incoming;
  std::int64_t last_served = -1;
  std::vector<std::vector<std::uint8_t>> own_ids;

  gnutls_certificate_credentials_t empty_credentials = nullptr;
  // Packets written by one flush, sent together (made at the first flush).
  std::unique_ptr<std::uint8_t[]> batch;
  // Whether flushes are paced yet (see the end of flush).
  bool paced = false;
  // Packets with stream data received since our last packet went out (each of ours carries an
  // acknowledgement of all received so far), and until when a lone one's acknowledgement is held back.
  std::size_t unacked_data_packets = 0;
  Timestamp ack_hold_until = 0;
  bool got_stream_data = false;  // set by the callback during one receive
  // A frame other than an acknowledgement waits (a reset, a stop, a close of a stream): no hold.
  bool control_pending = false;
  // Whether a packet of ours went out since the handshake completed here: until then the handshake's
  // last frames (its acknowledgements, HANDSHAKE_DONE) are due, and they never wait.
  bool settled = false;

  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (empty_credentials) gnutls_certificate_free_credentials(empty_credentials);
  }

  void set_paths() {
    // One fixed virtual path: QUIC never sees where datagrams really go.
    local_addr.sin6_family = NGTCP2_AF_INET6;
    local_addr.sin6_port = network_order(1);
    remote_addr.sin6_family = NGTCP2_AF_INET6;
    remote_addr.sin6_port = network_order(2);
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_addr);
    path.local.addrlen = sizeof local_addr;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr);
    path.remote.addrlen = sizeof remote_addr;
  }

  static Impl* of(ngtcp2_conn*, void* user_data) { return static_cast<Impl*>(user_data); }

  // ---- callbacks ----
  static void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

  static int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    *cid = random_cid(cidlen);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    self->own_ids.emplace_back(cid->data, cid->data + cid->datalen);
    self->events->on_connection_id(std::span<const std::uint8_t>(cid->data, cid->datalen), true);
    return 0;
  }

  static int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    std::vector<std::uint8_t> id(cid->data, cid->data + cid->datalen);
    std::erase(self->own_ids, id);
    self->events->on_connection_id(id, false);
    return 0;
  }

  static int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    self->state = State::Established;
    self->events->on_change();
    return 0;
  }

  static int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    auto* self = static_cast<Impl*>(user_data);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    Stream& s = it->second;
    if (s.recv_stopped || s.reset_code) {
      // Nobody will read it: give the credit back at once.
      ngtcp2_conn_extend_max_stream_offset(self->conn, id, len);
      ngtcp2_conn_extend_max_offset(self->conn, len);
      return 0;
    }
    self->got_stream_data = true;
    if (len > 0) s.recv.push(std::span<const std::uint8_t>(data, len));
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.recv_fin = true;
    self->events->on_change();
    return 0;
  }

  static int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
    auto* self = static_cast<Impl*>(user_data);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    Stream& s = it->second;
    // Acknowledged ranges arrive in order from the stream's start.
    if (offset + len > s.acked) {
      s.send.drop(static_cast<std::size_t>(offset + len - s.acked));
      s.acked = offset + len;
    }
    self->events->on_change();
    return 0;
  }

  static int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    self->streams.try_emplace(id, id, self->pool);
    self->incoming.push_back(id);
    self->events->on_change();
    return 0;
  }

  static int stream_close_cb(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*) {
    auto* self = static_cast<Impl*>(user_data);
    const bool local = ngtcp2_conn_is_local_stream(conn, id) != 0;
    if (!local && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    auto it = self->streams.find(id);
    if (it != self->streams.end()) {
      it->second.quic_closed = true;
      it->second.send.clear();
      if (it->second.released) self->streams.erase(it);
    }
    self->events->on_change();
    return 0;
  }

  static int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
    auto* self = static_cast<Impl*>(user_data);
    auto it = self->streams.find(id);
    if (it != self->streams.end()) {
      Stream& s = it->second;
      s.reset_code = code;
      self->give_back(s);
    }
    self->events->on_change();
    return 0;
  }

  static int stream_stop_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*) {
    auto* self = static_cast<Impl*>(user_data);
    auto it = self->streams.find(id);
    if (it != self->streams.end()) it->second.stop_code = code;
    self->events->on_change();
    return 0;
  }

  static int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
    static_cast<Impl*>(user_data)->events->on_change();
    return 0;
  }

  static int extend_stream_data_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
    static_cast<Impl*>(user_data)->events->on_change();
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; }

  static int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<Impl*>(ref->user_data);
    auto key = peer_certificate_key(session);
    if (!key) return GNUTLS_E_CERTIFICATE_ERROR;
    if (self->config.expected_peer && *key != *self->config.expected_peer) return GNUTLS_E_CERTIFICATE_ERROR;
    self->remote_id = *key;
    return 0;
  }

  // Credit of data that will never be read goes back to the peer.
  void give_back(Stream& s) {
    if (!s.recv.empty() && conn) ngtcp2_conn_extend_max_offset(conn, s.recv.size());
    s.recv.clear();
  }

  ngtcp2_callbacks callbacks() const {
    ngtcp2_callbacks cb{};
    if (config.server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid_cb;
    cb.remove_connection_id = remove_cid_cb;
    cb.handshake_completed = handshake_completed_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.acked_stream_data_offset = acked_cb;
    cb.stream_open = stream_open_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    cb.stream_stop_sending = stream_stop_cb;
    cb.extend_max_local_streams_bidi = extend_streams_cb;
    cb.extend_max_stream_data = extend_stream_data_cb;
    return cb;
  }

  void fill_settings(ngtcp2_settings& settings, Timestamp now) const {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    settings.no_pmtud = 1;
    // Packets are as large as the path in use carries (see flush), up to this connection's cap, which is
    // also the packet size its congestion control counts in.
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.max_tx_udp_payload_size = std::clamp(config.max_datagram, kMinDatagram, kMaxDatagram);
    settings.max_window = 4 * kConnectionWindow;
    settings.max_stream_window = 4 * kStreamWindow;
    settings.handshake_timeout = 10 * NGTCP2_SECONDS;
  }

  void fill_params(ngtcp2_transport_params& params) const {
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = config.transport.max_concurrent_bidi_streams;
    params.initial_max_streams_uni = config.transport.max_concurrent_uni_streams;
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = kConnectionWindow;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(config.transport.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    // We do not ask for fixed-bit greasing (the library still offers it from its side).
    params.grease_quic_bit = 0;
  }

  std::expected<void, P2pError> setup_tls() {
    const unsigned flags = config.server ? (GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA)
                                         : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS);
    int rc = gnutls_init(&session, flags);
    if (rc < 0) return p2p_failure(P2pError::Kind::Tls, std::string("TLS: ") + gnutls_strerror(rc));
    const gnutls_priority_t priorities = shared_priorities();
    if (!priorities) return p2p_failure(P2pError::Kind::Tls, std::string("TLS priorities: invalid"));
    if ((rc = gnutls_priority_set(session, priorities)) < 0) {
      return p2p_failure(P2pError::Kind::Tls, std::string("TLS priorities: ") + gnutls_strerror(rc));
    }
    rc = config.server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                       : ngtcp2_crypto_gnutls_configure_client_session(session);
    if (rc != 0) return p2p_failure(P2pError::Kind::Tls, std::string("TLS: QUIC set-up failed"));
    conn_ref.get_conn = get_conn;
    conn_ref.user_data = this;
    gnutls_session_set_ptr(session, &conn_ref);
    if (config.omit_certificate) {
      if (!empty_credentials && (rc = gnutls_certificate_allocate_credentials(&empty_credentials)) < 0) {
        return p2p_failure(P2pError::Kind::Tls, std::string("TLS credentials: ") + gnutls_strerror(rc));
      }
    }
    if ((rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE,
                                     config.omit_certificate ? empty_credentials : config.identity->credentials())) < 0) {
      return p2p_failure(P2pError::Kind::Tls, std::string("TLS credentials: ") + gnutls_strerror(rc));
    }
    if (config.server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(session, verify_peer);
    std::vector<gnutls_datum_t> protocols;
    for (const auto& alpn : config.alpns) {
      protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                           static_cast<unsigned>(alpn.size())});
    }
    if ((rc = gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                        GNUTLS_ALPN_MANDATORY)) < 0) {
      return p2p_failure(P2pError::Kind::Tls, std::string("TLS ALPN: ") + gnutls_strerror(rc));
    }
    ngtcp2_conn_set_tls_native_handle(conn, session);
    return {};
  }

  void after_create() {
    ngtcp2_conn_set_keep_alive_timeout(conn,
        static_cast<ngtcp2_duration>(config.transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
    std::vector<ngtcp2_cid> scids(ngtcp2_conn_get_num_scid(conn));
    ngtcp2_conn_get_scid(conn, scids.data());
    for (const auto& cid : scids) {
      own_ids.emplace_back(cid.data, cid.data + cid.datalen);
      events->on_connection_id(own_ids.back(), true);
    }
  }

  // ---- failures and close ----
  void fail(int liberr, Timestamp now) {
    if (state == State::Closing || state == State::Draining || state == State::Closed) return;
    ngtcp2_connection_close_error ccerr{};
    if (liberr == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    CloseError error{CloseError::Kind::Transport, ccerr.error_code, std::string(ngtcp2_strerror(liberr)), false};
    if (liberr == NGTCP2_ERR_CRYPTO) {
      error.reason = std::string("TLS handshake failed: ") + gnutls_alert_get_name(
          static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn)));
    }
    enter_closing(ccerr, std::move(error), now);
  }

  void enter_closing(const ngtcp2_connection_close_error& ccerr, CloseError error, Timestamp now) {
    close_error = std::move(error);
    std::uint8_t buf[kDatagramBuffer];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now);
    if (n > 0) {
      close_packet.assign(buf, buf + n);
      state = State::Closing;
      closing_deadline = now + 3 * ngtcp2_conn_get_pto(conn);
      events->send_datagram(close_packet);
    } else {
      state = State::Closed;
    }
    events->on_change();
  }

  void enter_draining(Timestamp now) {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    CloseError error;
    error.by_peer = true;
    error.code = ccerr.error_code;
    error.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    error.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseError::Kind::Application
                                                                                  : CloseError::Kind::Transport;
    if (!close_error) close_error = std::move(error);
    state = State::Draining;
    closing_deadline = now + 3 * ngtcp2_conn_get_pto(conn);
    events->on_change();
  }

  // ---- writing ----
  bool has_unsent() const {
    for (const auto& [id, s] : streams) {
      if (s.quic_closed || s.send_closed || s.stop_code) continue;
      if (s.sent < s.end || (s.fin_requested && !s.fin_sent)) return true;
    }
    return false;
  }

  // Whether a flush now would send at most an acknowledgement that may still wait: one packet of stream
  // data came since our last packet, within kAckHold, and nothing of ours is waiting to go. Two or more
  // are acknowledged at once (every second packet, as the library does).
  bool holding_ack(Timestamp now) const {
    return state == State::Established && settled && unacked_data_packets == 1 && now < ack_hold_until &&
           !control_pending && !has_unsent();
  }

  // The library's next deadline; while an acknowledgement is held back, not before the hold ends. The
  // library's deadline is the earliest of its timers, which it does not name: inside a hold it is taken
  // for the acknowledgement's unless loss detection is due (honoured exactly). Pacing only matters with
  // data to send, which ends the hold; the other timers (idle, keep-alive) tolerate the hold's delay.
  Timestamp expiry() const {
    const Timestamp due = ngtcp2_conn_get_expiry(conn);
    if (state != State::Established || !settled || unacked_data_packets != 1 || due >= ack_hold_until ||
        control_pending || has_unsent()) {
      return due;
    }
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn, &stat);
    return std::max(due, std::min(ack_hold_until, stat.loss_detection_timer));
  }

  Stream* next_sendable(const std::set<std::int64_t>& skip) {
    auto pick = [&](auto begin, auto end) -> Stream* {
      for (auto it = begin; it != end; ++it) {
        Stream& s = it->second;
        if (skip.count(s.id) || s.quic_closed || s.send_closed || s.stop_code) continue;
        if (s.sent < s.end || (s.fin_requested && !s.fin_sent)) return &s;
      }
      return nullptr;
    };
    auto after = streams.upper_bound(last_served);
    if (Stream* s = pick(after, streams.end())) return s;
    return pick(streams.begin(), after);
  }

  std::size_t fill_vecs(Stream& s, ngtcp2_vec* vecs, std::size_t max) {
    std::span<const std::uint8_t> pieces[16];
    const std::size_t n =
        s.send.view(static_cast<std::size_t>(s.sent - s.acked), std::span(pieces, std::min<std::size_t>(max, 16)));
    for (std::size_t i = 0; i < n; ++i) {
      vecs[i].base = const_cast<std::uint8_t*>(pieces[i].data());
      vecs[i].len = pieces[i].size();
    }
    return n;
  }

  void flush(Timestamp now, std::size_t budget) {
    if (state == State::Closing || state == State::Draining || state == State::Closed) return;
    if (!batch) batch = std::make_unique_for_overwrite<std::uint8_t[]>(kBatchBytes);
    // Handshake packets keep QUIC's floor size: which path the connection takes is not settled yet.
    const std::size_t max_size = std::min<std::size_t>(
        {ngtcp2_conn_get_path_max_tx_udp_payload_size(conn),
         state == State::Established ? std::max(events->datagram_limit(), kMinDatagram) : kMinDatagram, kMaxDatagram});
    // Packets of equal size go out together; a shorter one ends the batch, a longer one starts the next.
    std::size_t used = 0;
    std::size_t segment = 0;
    auto send_batch = [&] {
      if (used > 0) events->send_datagrams(std::span<const std::uint8_t>(batch.get(), used), segment);
      used = 0;
      segment = 0;
    };
    std::set<std::int64_t> skip;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    std::size_t sent = 0;
    while (sent < budget) {
      Stream* s = state == State::Established ? next_sendable(skip) : nullptr;
      ngtcp2_vec vecs[16];
      std::size_t nvecs = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::int64_t id = -1;
      if (s) {
        id = s->id;
        nvecs = fill_vecs(*s, vecs, 16);
        if (s->fin_requested && s->end == s->sent + [&] {
              std::uint64_t total = 0;
              for (std::size_t i = 0; i < nvecs; ++i) total += vecs[i].len;
              return total;
            }()) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize accepted = -1;
      if (used + max_size > kBatchBytes) send_batch();
      std::uint8_t* buf = batch.get() + used;
      const ngtcp2_ssize n =
          ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, max_size, &accepted, flags, id, vecs, nvecs, now);
      if (s && accepted >= 0) {
        s->sent += static_cast<std::uint64_t>(accepted);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
        last_served = s->id;
      }
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (s) skip.insert(s->id);
          continue;
        }
        send_batch();
        fail(static_cast<int>(n), now);
        return;
      }
      if (n == 0) {
        if (s && accepted < 0) {
          // Congestion limited: nothing more fits now.
        }
        break;
      }
      const auto size = static_cast<std::size_t>(n);
      if (segment != 0 && size > segment) {
        // Longer than the batch's packets: the batch goes first, this packet starts the next one.
        const std::size_t before = used;
        send_batch();
        std::memmove(batch.get(), batch.get() + before, size);
      }
      if (segment == 0) segment = size;
      used += size;
      if (size < segment || used / segment == kBatchDatagrams) send_batch();
      ++sent;
    }
    send_batch();
    if (sent > 0) {
      unacked_data_packets = 0;
      control_pending = false;
      if (state == State::Established) settled = true;
    }
    if (paced) {
      ngtcp2_conn_update_pkt_tx_time(conn, now);
      return;
    }
    // The handshake's flights go out as they are (the amplification limit and the congestion window
    // bound them). Pacing them would space them by a rate made of the initial RTT guess (a third of a
    // second): the next flight, the client's Finished among them, would wait tens of milliseconds on
    // any path. So their bytes are taken off the pacing clock (the time given only places the next
    // send, and one long past lets it go at once), and pacing starts after the flush that carried this
    // side's last handshake flight, with a measured RTT.
    ngtcp2_conn_update_pkt_tx_time(conn, 0);
    if (state == State::Established) paced = true;
  }
};

// ---- construction ----

QuicConnection::QuicConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicConnection::~QuicConnection() = default;

std::expected<std::unique_ptr<QuicConnection>, P2pError> QuicConnection::client(QuicConfig config, Events* events,
                                                                                   Timestamp now) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->events = events;
  impl->set_paths();
  const ngtcp2_cid dcid = random_cid(18);
  const ngtcp2_cid scid = random_cid(kConnectionIdSize);
  ngtcp2_settings settings;
  impl->fill_settings(settings, now);
  ngtcp2_transport_params params;
  impl->fill_params(params);
  const ngtcp2_callbacks cb = impl->callbacks();
  const int rc = ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &impl->path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                        &params, nullptr, impl.get());
  if (rc != 0) return p2p_failure(P2pError::Kind::Quic, std::string("QUIC: ") + ngtcp2_strerror(rc));
  if (auto tls = impl->setup_tls(); !tls) return std::unexpected(tls.error());
  impl->after_create();
  return std::unique_ptr<QuicConnection>(new QuicConnection(std::move(impl)));
}

std::expected<std::unique_ptr<QuicConnection>, P2pError> QuicConnection::server(
    QuicConfig config, Events* events, std::span<const std::uint8_t> first, Timestamp now) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, first.data(), first.size()) != 0)
    return p2p_failure(P2pError::Kind::Quic, "not a QUIC Initial");
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->events = events;
  impl->set_paths();
  const ngtcp2_cid scid = random_cid(kConnectionIdSize);
  ngtcp2_settings settings;
  impl->fill_settings(settings, now);
  ngtcp2_transport_params params;
  impl->fill_params(params);
  params.original_dcid = hd.dcid;
  const ngtcp2_callbacks cb = impl->callbacks();
  const int rc = ngtcp2_conn_server_new(&impl->conn, &hd.scid, &scid, &impl->path, hd.version, &cb, &settings, &params,
                                        nullptr, impl.get());
  if (rc != 0) return p2p_failure(P2pError::Kind::Quic, std::string("QUIC: ") + ngtcp2_strerror(rc));
  if (auto tls = impl->setup_tls(); !tls) return std::unexpected(tls.error());
  impl->after_create();
  // The client keeps using the destination ID it chose until it hears from us.
  std::vector<std::uint8_t> original(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  impl->own_ids.push_back(original);
  events->on_connection_id(original, true);
  return std::unique_ptr<QuicConnection>(new QuicConnection(std::move(impl)));
}

std::optional<std::span<const std::uint8_t>> QuicConnection::destination_id(std::span<const std::uint8_t> datagram) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kConnectionIdSize) != 0) return std::nullopt;
  return std::span<const std::uint8_t>(vc.dcid, vc.dcidlen);
}

bool QuicConnection::is_initial(std::span<const std::uint8_t> datagram) {
  ngtcp2_pkt_hd hd{};
  return ngtcp2_accept(&hd, datagram.data(), datagram.size()) == 0;
}

// ---- I/O ----

void QuicConnection::receive(std::span<const std::uint8_t> datagram, Timestamp now) {
  Impl& d = *impl_;
  if (d.state == State::Closed || d.state == State::Draining) return;
  if (d.state == State::Closing) {
    // Repeat the close so that a peer that lost it still learns code and reason.
    if (!d.close_packet.empty()) d.events->send_datagram(d.close_packet);
    return;
  }
  ngtcp2_pkt_info pi{};
  d.got_stream_data = false;
  const int rc = ngtcp2_conn_read_pkt(d.conn, &d.path, &pi, datagram.data(), datagram.size(), now);
  if (rc == 0) {
    if (d.got_stream_data && d.state == State::Established && d.unacked_data_packets++ == 0) {
      d.ack_hold_until = now + kAckHold;
    }
    return;
  }
  if (rc == NGTCP2_ERR_DRAINING) {
    d.enter_draining(now);
    return;
  }
  if (rc == NGTCP2_ERR_DROP_CONN) {
    d.state = State::Closed;
    if (!d.close_error) d.close_error = CloseError{CloseError::Kind::Transport, 0, "connection dropped", false};
    d.events->on_change();
    return;
  }
  if (rc == NGTCP2_ERR_DISCARD_PKT || rc == NGTCP2_ERR_RETRY) return;
  d.fail(rc, now);
}

void QuicConnection::flush(Timestamp now, std::size_t budget) {
  if (impl_->holding_ack(now)) return;
  impl_->flush(now, budget);
}

Timestamp QuicConnection::expiry() const {
  const Impl& d = *impl_;
  if (d.state == State::Closed) return UINT64_MAX;
  if (d.state == State::Closing || d.state == State::Draining) return d.closing_deadline;
  return d.expiry();
}

void QuicConnection::on_expiry(Timestamp now) {
  Impl& d = *impl_;
  if (d.state == State::Closed) return;
  if (d.state == State::Closing || d.state == State::Draining) {
    if (now >= d.closing_deadline) {
      d.state = State::Closed;
      d.events->on_change();
    }
    return;
  }
  const int rc = ngtcp2_conn_handle_expiry(d.conn, now);
  if (rc == NGTCP2_ERR_IDLE_CLOSE) {
    d.state = State::Closed;
    d.close_error = CloseError{CloseError::Kind::IdleTimeout, 0, "timed out", false};
    d.events->on_change();
    return;
  }
  if (rc == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    d.state = State::Closed;
    d.close_error = CloseError{CloseError::Kind::IdleTimeout, 0, "handshake timed out", false};
    d.events->on_change();
    return;
  }
  if (rc != 0) {
    d.fail(rc, now);
    return;
  }
  d.flush(now, 64);
}

QuicConnection::State QuicConnection::state() const { return impl_->state; }
const std::optional<CloseError>& QuicConnection::close_error() const { return impl_->close_error; }
const std::optional<PublicKey>& QuicConnection::remote_id() const { return impl_->remote_id; }

std::string QuicConnection::alpn() const {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(impl_->session, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

// ---- streams ----

std::expected<std::int64_t, QuicConnection::OpenError> QuicConnection::open_bidi() {
  Impl& d = *impl_;
  if (d.state != State::Established) {
    return std::unexpected(d.state == State::Handshaking ? OpenError::Blocked : OpenError::Closed);
  }
  std::int64_t id = -1;
  const int rc = ngtcp2_conn_open_bidi_stream(d.conn, &id, nullptr);
  if (rc == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::unexpected(OpenError::Blocked);
  if (rc != 0) return std::unexpected(OpenError::Closed);
  d.streams.try_emplace(id, id, d.pool);
  return id;
}

std::optional<std::int64_t> QuicConnection::accept_bidi() {
  Impl& d = *impl_;
  if (d.incoming.empty()) return std::nullopt;
  const std::int64_t id = d.incoming.front();
  d.incoming.pop_front();
  return id;
}

std::size_t QuicConnection::stream_send_space(std::int64_t id) const {
  const Impl& d = *impl_;
  if (d.state != State::Established) return 0;
  auto it = d.streams.find(id);
  if (it == d.streams.end()) return 0;
  const auto& s = it->second;
  if (s.quic_closed || s.send_closed || s.stop_code || s.fin_requested) return 0;
  const std::uint64_t kept = s.end - s.acked;
  return kept >= kStreamSendCap ? 0 : static_cast<std::size_t>(kStreamSendCap - kept);
}

std::size_t QuicConnection::stream_send(std::int64_t id, std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(stream_send_space(id), data.size());
  if (n == 0) return 0;
  auto& s = impl_->streams.at(id);
  s.send.push(data.first(n));
  s.end += n;
  return n;
}

std::optional<std::uint64_t> QuicConnection::stream_stopped(std::int64_t id) const {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return std::nullopt;
  return it->second.stop_code;
}

bool QuicConnection::stream_send_closed(std::int64_t id) const {
  const Impl& d = *impl_;
  if (d.state != State::Established && d.state != State::Handshaking) return true;
  auto it = d.streams.find(id);
  if (it == d.streams.end()) return true;
  const auto& s = it->second;
  return s.send_closed || s.stop_code.has_value() || (s.quic_closed && !s.fin_sent);
}

bool QuicConnection::stream_send_done(std::int64_t id) const {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return true;
  const auto& s = it->second;
  return s.fin_sent && (s.acked >= s.end || s.quic_closed);
}

void QuicConnection::stream_finish(std::int64_t id) {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return;
  it->second.fin_requested = true;
}

void QuicConnection::stream_reset(std::int64_t id, std::uint64_t code) {
  Impl& d = *impl_;
  auto it = d.streams.find(id);
  if (it == d.streams.end() || it->second.send_closed) return;
  it->second.send_closed = true;
  d.control_pending = true;
  if (d.state == State::Established || d.state == State::Handshaking) ngtcp2_conn_shutdown_stream_write(d.conn, id, code);
  d.events->on_change();
}

void QuicConnection::stream_stop(std::int64_t id, std::uint64_t code) {
  Impl& d = *impl_;
  auto it = d.streams.find(id);
  if (it == d.streams.end() || it->second.recv_stopped) return;
  it->second.recv_stopped = true;
  d.control_pending = true;
  d.give_back(it->second);
  if (!it->second.recv_fin && !it->second.reset_code &&
      (d.state == State::Established || d.state == State::Handshaking)) {
    ngtcp2_conn_shutdown_stream_read(d.conn, id, code);
  }
  d.events->on_change();
}

StreamRead QuicConnection::stream_read(std::int64_t id, std::span<std::uint8_t> into) {
  Impl& d = *impl_;
  StreamRead out;
  auto it = d.streams.find(id);
  if (it == d.streams.end()) {
    out.closed = true;
    return out;
  }
  auto& s = it->second;
  if (s.reset_code) {
    out.reset = s.reset_code;
    return out;
  }
  if (s.recv_stopped) {
    out.closed = true;
    return out;
  }
  out.bytes = s.recv.pop_into(into);
  if (out.bytes > 0 && (d.state == State::Established || d.state == State::Handshaking)) {
    ngtcp2_conn_extend_max_stream_offset(d.conn, id, out.bytes);
    ngtcp2_conn_extend_max_offset(d.conn, out.bytes);
  }
  if (s.recv.empty() && s.recv_fin) out.fin = true;
  if (out.bytes == 0 && !out.fin && d.state != State::Established && d.state != State::Handshaking) out.closed = true;
  return out;
}

void QuicConnection::stream_release(std::int64_t id) {
  Impl& d = *impl_;
  auto it = d.streams.find(id);
  if (it == d.streams.end()) return;
  auto& s = it->second;
  s.released = true;
  if (!s.fin_requested && !s.send_closed) s.fin_requested = true;
  if (!s.recv_fin && !s.reset_code && !s.recv_stopped) stream_stop(id, 0);
  if (s.quic_closed || (d.state != State::Established && d.state != State::Handshaking)) d.streams.erase(it);
}

void QuicConnection::close(std::uint64_t code, std::string_view reason, Timestamp now) {
  Impl& d = *impl_;
  if (d.state == State::Closing || d.state == State::Draining || d.state == State::Closed) return;
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  d.enter_closing(ccerr, CloseError{CloseError::Kind::Application, code, std::string(reason), false}, now);
}

}  // namespace tovanik::transport::p2p
