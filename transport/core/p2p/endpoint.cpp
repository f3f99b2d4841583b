/*
 * Runs QUIC connections over one UDP socket and a set of relay clients. EndpointCore and
 * ConnectionCore hold the state, which belongs to the endpoint's strand apart from a few fields
 * behind a mutex or atomics; the public handles send their work there with on_strand or
 * asio::post. Incoming datagrams pass through on_quic_datagram into a QuicConnection, which calls
 * back into ConnectionCore to send, to register ids and to report changes. Waiting operations
 * loop: they check the state, then sleep on a signal timer whose cancellation wakes them. bind
 * opens the socket before it starts the loops, and shutdown marks connections gone so that those
 * loops end.
 */
#include "transport/core/p2p/endpoint.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <memory>

#include "platform/net/ipv4.h"
#include "platform/net/udp.h"
#include "transport/core/p2p/connection_random.h"
#include "transport/core/p2p/endpoint_core.h"
#include "transport/core/p2p/relay_client.h"
#include "transport/core/p2p/relay_protocol.h"
#include "transport/core/p2p/strand.h"

namespace tovanik::transport::p2p {

namespace {

constexpr std::uint64_t kEndpointClosedCode = 0;
constexpr std::string_view kEndpointClosedReason = "endpoint closed";

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  connection_random(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

asio::steady_timer::time_point to_time_point(Timestamp t) {
  // UINT64_MAX stands for no deadline. Converted as a number it would become -1 in the signed
  // clock type, a moment long past, and the timer would fire at once.
  if (t == UINT64_MAX) return asio::steady_timer::time_point::max();
  return asio::steady_timer::time_point(std::chrono::nanoseconds(t));
}

// Waits on a signal timer until notified or cancelled from outside; true when cancelled from outside.
asio::awaitable<bool> wait_signal(asio::steady_timer& signal) {
  std::error_code ec;
  co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A notification cancels the timer and an outside cancellation aborts the wait, so ec looks the
  // same for both. The coroutine's own cancellation state is what tells them apart.
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The caller's cancellation, carried to the strand a task runs on. Asio hands a cancellation to a spawned
// coroutine by emitting it on the canceller's thread, straight into the coroutine's cancellation state,
// which the coroutine reads on its own strand: a data race whenever the two are different strands. So
// the caller's slot gets a handler that posts the emission onto the task's strand, where the task's own
// signal is emitted; once the task has finished, a late emission is dropped.
struct CancelRelay {
  asio::cancellation_signal signal;
  bool finished = false;  // touched only on the task's strand
};

template <class T>
asio::awaitable<std::optional<T>> relayed(std::shared_ptr<CancelRelay> relay, asio::awaitable<T> task) {
  // The destructor sets the flag on a normal return and on an exception alike, so a cancellation
  // that arrives late finds finished true.
  struct Finish {
    CancelRelay& relay;
    ~Finish() { relay.finished = true; }
  } finish{*relay};
  co_return co_await std::move(task);
}

// Whether the calling thread is running a handler of `strand` (a p2p::make_strand strand).
bool running_in(const asio::any_io_executor& strand) {
  // Tries the two strand types it knows. For another executor type the answer is false, and
  // on_strand then spawns the task, which costs more but still puts it on the strand.
  if (const auto* s = strand.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (const auto* s = strand.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  return false;
}

// Runs `task` on the strand and gives its result to the calling coroutine (co_spawn needs a
// default-constructible result, hence the optional); a cancellation of the caller reaches the task on
// the strand. Tasks are coroutines whose state is all in their parameters: a coroutine lambda must not
// capture, its closure is gone when it resumes.
template <class T>
asio::awaitable<T> on_strand(asio::any_io_executor strand, asio::awaitable<T> task) {
  // A caller that runs on the strand runs the task itself (its cancellation is the task's, as it is).
  // Running in the strand now is not enough: a coroutine of another executor can be resumed inside a strand
  // handler, and its next resumption would then come outside the strand.
  if (co_await asio::this_coro::executor == strand && running_in(strand)) co_return co_await std::move(task);
  // Shared by the handler in the caller's slot and the task's frame, because either of them may
  // outlive the other.
  auto relay = std::make_shared<CancelRelay>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    // Asio clears the caller's slot (and with it this handler) when the spawned task completes.
    caller.assign([relay, strand](asio::cancellation_type type) {
      asio::post(strand, [relay, type] {
        if (!relay->finished) relay->signal.emit(type);
      });
    });
  }
  // The task listens to the relay's signal instead of the caller's slot, so a cancellation reaches
  // it through the post above and is emitted on the strand.
  auto result = co_await asio::co_spawn(strand, relayed(relay, std::move(task)),
                                        asio::bind_cancellation_slot(relay->signal.slot(), asio::use_awaitable));
  // The optional holds a value here, since a task that threw has its exception rethrown by the
  // co_await before this line.
  co_return std::move(*result);
}

// Turns a void task into one with a bool result, because the template above wraps the result in an
// optional and there is no optional<void>.
asio::awaitable<bool> done(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// The same for a task without a result.
asio::awaitable<void> on_strand(asio::any_io_executor strand, asio::awaitable<void> task) {
  co_await on_strand<bool>(std::move(strand), done(std::move(task)));
}

std::vector<asio::ip::address> interface_addresses() {
  std::vector<asio::ip::address> out;
  for (const auto& bytes : platform::net::up_interface_ipv4_addresses()) out.emplace_back(asio::ip::address_v4(bytes));
  return out;
}

}  // namespace

// Counts nanoseconds on steady_clock, the clock the timers use, so to_time_point can turn a
// deadline from the QUIC connection straight back into a timer expiry.
Timestamp monotonic_now() {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Tells probes from QUIC datagrams that share the socket: the exact size, the type byte and the
// marker must all match. The layout is type, marker, an 8-byte id and the sender's key. The
// returned sender points into the datagram, so the view must not be kept longer than the buffer.
std::optional<ProbeView> view_probe(std::span<const std::uint8_t> datagram) {
  if (datagram.size() != kProbeSize) return std::nullopt;
  if (datagram[0] != kProbePing && datagram[0] != kProbePong) return std::nullopt;
  if (!std::equal(kProbeMarker.begin(), kProbeMarker.end(), datagram.begin() + 1)) return std::nullopt;
  constexpr std::size_t at = 1 + kProbeMarker.size();
  std::uint64_t txid = 0;
  // The most significant byte comes first: six zero bytes followed by 1 and 2 give 258.
  for (std::size_t i = 0; i < 8; ++i) txid = txid << 8 | datagram[at + i];
  return ProbeView{datagram[0], txid, datagram.subspan<at + 8, PublicKey::kSize>()};
}

std::optional<Probe> decode_probe(std::span<const std::uint8_t> datagram) {
  auto view = view_probe(datagram);
  if (!view) return std::nullopt;
  // view_probe leaves the key bytes unchecked, so this is where bytes that do not form a key are
  // rejected.
  auto key = PublicKey::from_bytes(view->sender);
  if (!key) return std::nullopt;
  return Probe{view->type, view->txid, *key};
}

std::array<std::uint8_t, kProbeSize> encode_probe(const Probe& probe) {
  std::array<std::uint8_t, kProbeSize> out{};
  out[0] = probe.type;
  std::copy(kProbeMarker.begin(), kProbeMarker.end(), out.begin() + 1);
  constexpr std::size_t at = 1 + kProbeMarker.size();
  // Mirrors view_probe: byte 0 is shifted by 56 and byte 7 by 0, so the highest byte goes out
  // first.
  for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(probe.txid >> (56 - 8 * i));
  std::memcpy(out.data() + at + 8, probe.sender.bytes().data(), PublicKey::kSize);
  return out;
}

std::string ConnectionError::message() const {
  // For the two closed kinds the reason is appended, as in "closed by the peer with code 4: "
  // followed by the reason. For transport errors and timeouts a non-empty reason replaces the
  // general text.
  switch (kind) {
    case Kind::ApplicationClosed:
      return "closed by the peer with code " + std::to_string(code) + (reason.empty() ? "" : ": " + reason);
    case Kind::LocallyClosed:
      return "closed locally with code " + std::to_string(code) + (reason.empty() ? "" : ": " + reason);
    case Kind::TransportError:
      return reason.empty() ? "connection failed with transport error " + std::to_string(code) : reason;
    case Kind::TimedOut:
      return reason.empty() ? std::string("timed out") : reason;
    case Kind::EndpointClosed:
      return "the endpoint is closed";
  }
  return {};
}

std::string StreamError::message() const {
  switch (kind) {
    case Kind::Reset:
      return "stream reset by the peer with code " + std::to_string(code);
    case Kind::Stopped:
      return "stream stopped by the peer with code " + std::to_string(code);
    case Kind::ConnectionLost:
      return connection ? "connection lost: " + connection->message() : std::string("connection lost");
    case Kind::Closed:
      return "stream closed";
    case Kind::Cancelled:
      return "cancelled";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// ConnectionCore

ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> ep, bool is_server)
    : endpoint(std::move(ep)), server(is_server), signal(endpoint->strand), expiry(endpoint->strand) {
  // The timer serves as a wake-up signal. With its expiry at the maximum, a wait on it ends by
  // cancellation and not by time.
  signal.expires_at(asio::steady_timer::time_point::max());
}

void ConnectionCore::send_datagram(std::span<const std::uint8_t> datagram) { endpoint->send_for(*this, datagram); }

void ConnectionCore::send_datagrams(std::span<const std::uint8_t> datagrams, std::size_t segment) {
  // UDP paths take the batch in one send (to each candidate while no direct path is known, as
  // send_for does); a relay one datagram at a time.
  if (datagrams.size() > segment) {
    // direct_path may clear a stale address, so it has to be asked before *direct is read.
    if (endpoint->direct_path(*this)) {
      endpoint->send_udp_segments(*direct, datagrams, segment);
      route = 0;
      return;
    }
    // The candidates are used for a batch when no relay can carry it, which keeps the order of
    // preference that send_for has.
    if (!(peer && endpoint->relay_to(*this)) && endpoint->socket && !candidates.empty()) {
      for (const auto& to : candidates) endpoint->send_udp_segments(to, datagrams, segment);
      route = 0;
      return;
    }
  }
  // What remains is a single datagram, a relay path or no path at all, and the base class's
  // version handles it.
  QuicConnection::Events::send_datagrams(datagrams, segment);
}

namespace {

// The largest datagram a UDP path to `to` carries: the loopback device's own limit is far above
// kMaxDatagram; any other path gets QUIC's floor (no path MTU discovery).
std::size_t udp_datagram_limit(const SocketAddress& to) {
  return to.address().is_loopback() ? kMaxDatagram : kMinDatagram;
}

// The largest datagram each of `candidates` carries (kMaxDatagram for none). As a dialled connection's
// packet cap (QuicConfig::max_datagram): large when all its direct candidates are loopback addresses, or
// it has none and goes through a relay alone.
std::size_t common_datagram_limit(const std::vector<SocketAddress>& candidates) {
  std::size_t cap = kMaxDatagram;
  // The smallest limit wins, so one candidate that is not a loopback address lowers the result to
  // kMinDatagram.
  for (const auto& to : candidates) cap = std::min(cap, udp_datagram_limit(to));
  return cap;
}

}  // namespace

// Goes through the paths in the same order as send_for: direct, relay, then candidates. The two
// must agree, or a packet could be sized for a path it does not take.
std::size_t ConnectionCore::datagram_limit() {
  if (endpoint->direct_path(*this)) return udp_datagram_limit(*direct);
  // The relay protocol carries datagrams of up to 64 KiB over its own stream.
  static_assert(kMaxDatagram <= relay::kMaxDatagram);
  if (peer && endpoint->relay_to(*this)) return kMaxDatagram;
  // The empty list is handled first because common_datagram_limit would answer kMaxDatagram for
  // it.
  if (!endpoint->socket || candidates.empty()) return kMinDatagram;
  return common_datagram_limit(candidates);
}

// Keeps two records in step: by_id routes incoming datagrams to the connection through a weak
// pointer, and ids remembers the keys so that forget and shutdown can erase them from by_id.
void ConnectionCore::on_connection_id(std::span<const std::uint8_t> id, bool added) {
  std::string key(id.begin(), id.end());
  if (added) {
    endpoint->by_id[key] = weak_from_this();
    ids.push_back(std::move(key));
  } else {
    endpoint->by_id.erase(key);
    std::erase(ids, key);
  }
}

// Wakes the coroutines now waiting on the signal, and each of them checks its own condition again.
// A cancel reaches waits that have already begun; checks and waits run on the strand, so no change
// slips in between the two.
void ConnectionCore::on_change() { signal.cancel(); }

std::optional<ConnectionError> ConnectionCore::error_now() const {
  if (!quic) return ConnectionError{ConnectionError::Kind::EndpointClosed, 0, {}};
  const auto& e = quic->close_error();
  if (!e) {
    // A connection that is closed without a recorded error is reported as timed out.
    if (quic->state() == QuicConnection::State::Closed) return ConnectionError{ConnectionError::Kind::TimedOut, 0, {}};
    return std::nullopt;
  }
  // shutdown closes the connection itself, which would otherwise show up as an ordinary local
  // close, so this flag takes precedence over the recorded error.
  if (endpoint_closing) return ConnectionError{ConnectionError::Kind::EndpointClosed, 0, {}};
  switch (e->kind) {
    case CloseError::Kind::Application:
      return ConnectionError{e->by_peer ? ConnectionError::Kind::ApplicationClosed : ConnectionError::Kind::LocallyClosed,
                             e->code, e->reason};
    case CloseError::Kind::Transport:
      return ConnectionError{ConnectionError::Kind::TransportError, e->code, e->reason};
    case CloseError::Kind::IdleTimeout:
      return ConnectionError{ConnectionError::Kind::TimedOut, 0, e->reason};
    case CloseError::Kind::Local:
      return ConnectionError{ConnectionError::Kind::LocallyClosed, e->code, e->reason};
  }
  return std::nullopt;
}

void ConnectionCore::publish_close() {
  auto e = error_now();
  if (!e) return;
  std::lock_guard lock(close_mutex);
  // The first reason stays. Connection::close may already have stored one from another thread, and
  // a later state of the connection must not overwrite it.
  if (!closed_with) closed_with = std::move(e);
}

// Sends what the connection has ready, then lets after_io deal with the consequences. Code that
// hands the connection new work on the strand calls this or kick_soon, or the data waits for the
// next event.
void ConnectionCore::kick() {
  if (gone || !quic) return;
  quic->flush(monotonic_now());
  after_io();
}

void ConnectionCore::kick_soon() {
  if (kick_queued || gone) return;
  kick_queued = true;
  asio::post(endpoint->strand, [self = shared_from_this()] {
    // Cleared before kick, so a request made while kick runs queues another round. Requests made
    // before this handler runs share the single flush.
    self->kick_queued = false;
    self->kick();
  });
}

// Must follow each use of the QUIC connection that can change its state. It handles due deadlines,
// publishes a close, offers a finished server handshake to accept, removes a closed connection and
// keeps the timer in line with the next deadline.
void ConnectionCore::after_io() {
  if (gone || !quic) return;
  // A deadline already due is handled here: through the timer it would cost a re-arm and a wake-up of its
  // own. (The pacing deadline a flush sets is due within a microsecond or so after a small flush.)
  for (int round = 0; round < 4; ++round) {
    const Timestamp now = monotonic_now();
    // The rounds are capped at 4, so a deadline that stays due cannot hold the strand here; the
    // timer takes over.
    if (now < quic->expiry()) break;
    quic->on_expiry(now);
  }
  publish_close();
  if (server && !queued_for_accept && quic->established() && !endpoint->closed) {
    // The flag lets a connection enter the queue once, although after_io runs many times after the
    // handshake. peer and alpn are set first because the handle that accept returns reads them.
    queued_for_accept = true;
    peer = quic->remote_id();
    alpn = quic->alpn();
    endpoint->accept_queue.push_back(shared_from_this());
    endpoint->accept_signal.cancel();
  }
  if (quic->state() == QuicConnection::State::Closed) {
    // Waiters are woken before the connection leaves the endpoint. They resume later on the
    // strand, where error_now tells them why it ended.
    signal.cancel();
    endpoint->forget(*this);
    return;
  }
  // An earlier deadline re-arms the timer now; a later one is taken up when the timer fires (re-arming on
  // every call would cancel and restart the wait each time).
  const auto next = to_time_point(quic->expiry());
  if (!expiry_loop_started || next < expiry.expiry()) expiry.expires_at(next);
  // The first call starts the one timer loop of this connection. The loop holds a shared_ptr, so
  // the connection stays alive until gone is set and the expiry timer is cancelled.
  if (!expiry_loop_started) {
    expiry_loop_started = true;
    asio::co_spawn(endpoint->strand, [](std::shared_ptr<ConnectionCore> self) -> asio::awaitable<void> {
      while (!self->gone) {
        std::error_code ec;
        co_await self->expiry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Checked again after the wait, because forget and shutdown set gone and cancel the timer
        // to end this loop. A wake caused by after_io setting an earlier expiry passes through and
        // waits anew.
        if (self->gone) break;
        const Timestamp now = monotonic_now();
        if (now >= self->quic->expiry()) {
          self->quic->on_expiry(now);
          self->after_io();
        }
        // Later deadlines are taken up here: if the timer was set for 50 ms and the deadline has
        // moved to 80 ms, the wake at 50 ms handles nothing and sets the timer to 80 ms.
        if (!self->gone && self->quic) self->expiry.expires_at(to_time_point(self->quic->expiry()));
      }
    }(shared_from_this()), asio::detached);
  }
}

// ---------------------------------------------------------------------------------------------
// EndpointCore

EndpointCore::EndpointCore(asio::any_io_executor executor, EndpointOptions opts, SecretKey secret,
                           std::shared_ptr<TlsIdentity> tls)
    : strand(p2p::make_strand(executor)),
      options(std::move(opts)),
      udp_io(options.test_udp ? *options.test_udp : platform::net::udp()),
      key(std::move(secret)),
      identity(std::move(tls)),
      heartbeat(strand),
      accept_signal(strand),
      heartbeat_interval(options.heartbeat_interval) {
  // Like a connection's signal, this timer is there to be cancelled; accept waits on it for the
  // queue to fill or the endpoint to close.
  accept_signal.expires_at(asio::steady_timer::time_point::max());
}

EndpointCore::~EndpointCore() = default;

std::expected<void, P2pError> EndpointCore::open_socket() {
  // Without IP transports the socket stays empty and the endpoint works through relays alone. This
  // is why the UDP code checks socket before using it.
  if (!options.ip_transports) return {};
  using asio::ip::udp;
  udp::socket s(strand);
  std::error_code ec;
  s.open(udp::v4(), ec);
  if (ec) return p2p_failure(P2pError::Kind::Socket, "opening a UDP socket: " + ec.message());
  // Without a given address the socket binds to all interfaces with port 0, which lets the system
  // choose the port. The chosen port is read back through local_endpoint below.
  const SocketAddress at = options.bind_v4.value_or(SocketAddress(asio::ip::address_v4::any(), 0));
  s.bind(at, ec);
  if (ec) return p2p_failure(P2pError::Kind::Socket, "binding " + format_socket_address(at) + ": " + ec.message());
  s.non_blocking(true, ec);
  // Asks for 8 MiB. A system that grants less is no reason to fail, so the error is not checked
  // and ec is cleared further down.
  s.set_option(asio::socket_base::receive_buffer_size(8 << 20), ec);
  s.set_option(asio::socket_base::send_buffer_size(8 << 20), ec);
  // ICMP errors (port or host unreachable) come back on the error queue: a dial to a peer that is
  // plainly gone fails at once instead of at the handshake timeout.
  udp_io.enable_error_queue(s.native_handle());
  // Datagrams that arrive together may be read together (several per receive); not an error without it.
  udp_io.enable_receive_offload(s.native_handle());
  ec.clear();
  const auto local = s.local_endpoint(ec);
  if (ec) return p2p_failure(P2pError::Kind::Socket, "reading the bound address: " + ec.message());
  {
    // bound is read by callers on other threads, so it is written under the mutex, while socket is
    // used on the strand.
    std::lock_guard lock(mutex);
    bound = {local};
  }
  socket.emplace(std::move(s));
  return {};
}

// Kept out of the constructor because the loops and relay clients call shared_from_this or
// weak_from_this, which need a shared_ptr that already owns the core. It runs on the strand, after
// open_socket, since the receive loop is started only if a socket exists.
void EndpointCore::start() {
  auto self = shared_from_this();
  if (socket) asio::co_spawn(strand, udp_loop(), asio::detached);
  asio::co_spawn(strand, heartbeat_loop(), asio::detached);
  if (options.relay_mode.enabled) {
    for (const auto& [url, config] : options.relay_mode.map) {
      auto client = std::make_shared<RelayClient>(weak_from_this(), strand, url, config, key,
                                                   options.test_relay_trust_file);
      relays.emplace(url, client);
      client->start();
    }
  }
  relay_state_changed();
}

void EndpointCore::shutdown() {
  // Both Endpoint::close and the destructor lead here; the exchange lets the first call do the
  // work and turns later ones into no-ops.
  if (closed.exchange(true)) return;
  // Walks a copy, so a connection that leaves the set during the loop does not disturb the
  // iteration.
  for (auto& c : std::set<std::shared_ptr<ConnectionCore>>(connections)) {
    // Set before the close, so that error_now and publish_close report the endpoint's end and not
    // a plain local close.
    c->endpoint_closing = true;
    if (c->quic) c->quic->close(kEndpointClosedCode, kEndpointClosedReason, monotonic_now());
    c->publish_close();
    c->signal.cancel();
  }
  for (auto& c : std::set<std::shared_ptr<ConnectionCore>>(connections)) {
    // Set in a second pass, once the connections have been closed and their waiters cancelled.
    // Those waiters resume after this function returns and then find both the error and gone.
    c->gone = true;
    c->expiry.cancel();
    for (const auto& id : c->ids) by_id.erase(id);
  }
  connections.clear();
  accept_queue.clear();
  touched.clear();
  probes.clear();
  pings_to_answer.clear();
  accept_signal.cancel();
  heartbeat.cancel();
  for (auto& [url, client] : relays) client->stop();
  relays.clear();
  if (socket) {
    std::error_code ignored;
    socket->close(ignored);
  }
  // Clears what other threads can read, so bound_sockets, address and relay_statuses report
  // nothing for a closed endpoint.
  std::lock_guard lock(mutex);
  bound.clear();
  relay_snapshot.clear();
  home_relay.reset();
}

void EndpointCore::forget(ConnectionCore& connection) {
  connection.gone = true;
  connection.expiry.cancel();
  for (const auto& id : connection.ids) by_id.erase(id);
  for (auto it = probes.begin(); it != probes.end();) {
    auto c = it->second.lock();
    // Drops the probes of this connection and, on the way, those whose connection no longer
    // exists.
    if (!c || c.get() == &connection) {
      it = probes.erase(it);
    } else {
      ++it;
    }
  }
  // Holds the connection through the erasures below: connections may own the last reference, and
  // the parameter would then dangle.
  auto self = connection.shared_from_this();
  connections.erase(self);
  std::erase(accept_queue, self);
}

void EndpointCore::drain_errors() {
  if (!socket) return;
  // Reads at most 64 queued errors per call, so a flood of them cannot hold up the strand. The
  // loop ends early when the queue is empty or cannot be read.
  for (int i = 0; i < 64; ++i) {
    platform::net::QueuedError error;
    if (udp_io.read_error(socket->native_handle(), error) <= 0) return;
    const bool unreachable = error.origin == platform::net::QueuedError::Origin::icmp &&
                             (error.error == ECONNREFUSED || error.error == EHOSTUNREACH || error.error == ENETUNREACH);
    if (!unreachable) continue;
    if (auto to = platform::net::ipv4_of(error.to, error.to_length)) {
      on_unreachable(SocketAddress(asio::ip::address_v4(to->address), to->port));
    }
  }
}

void EndpointCore::on_unreachable(const SocketAddress& to) {
  for (const auto& c : std::set<std::shared_ptr<ConnectionCore>>(connections)) {
    // A connection with a relay is left alone, since the peer may still be reached that way.
    if (!c->quic || c->relay) continue;
    const auto state = c->quic->state();
    if (state != QuicConnection::State::Handshaking && state != QuicConnection::State::Established) continue;
    const bool candidate = std::find(c->candidates.begin(), c->candidates.end(), to) != c->candidates.end();
    if (!candidate && c->direct != to) continue;
    // Each address is recorded once, which makes the size comparison below meaningful: with two
    // candidates, two errors from the same address count as one and the connection goes on.
    if (std::find(c->unreachable.begin(), c->unreachable.end(), to) == c->unreachable.end()) c->unreachable.push_back(to);
    const bool all = c->unreachable.size() >= c->candidates.size();
    if (state == QuicConnection::State::Handshaking) {
      // Only wakes the dialler. The loop in connect then sees that its addresses are gone and
      // fails the dial itself.
      if (!c->server && all) c->on_change();
    } else if (all || c->direct == to) {
      // An established peer without a relay whose address answers "nobody here" is gone.
      c->quic->close(0, "the peer is not reachable", monotonic_now());
      c->after_io();
    }
  }
}

// Marks the dials that wait for this key through this relay. connect gives up once the direct
// addresses are unreachable as well. Iterating the live set works because on_change cancels a
// timer and does not touch connections.
void EndpointCore::on_relay_not_here(const RelayUrl& url, const PublicKey& key) {
  for (const auto& c : connections) {
    if (c->server || !c->quic || c->quic->state() != QuicConnection::State::Handshaking) continue;
    if (c->peer != key || c->relay != url) continue;
    c->relay_not_here = true;
    c->on_change();
  }
}

std::vector<std::string> EndpointCore::accepted_alpns() const {
  // Returns a copy taken under the mutex, because set_alpns may replace the list from another
  // thread.
  std::lock_guard lock(mutex);
  return alpns;
}

asio::awaitable<void> EndpointCore::udp_loop() {
  auto self = shared_from_this();
  // One receive call fills several slots; each slot may hold a run of offloaded datagrams.
  constexpr std::size_t kSlots = 16;
  constexpr std::size_t kSlotBytes = 65536;
  // 16 slots of 64 KiB make 1 MiB, allocated once for the life of the loop. The memory is left
  // uninitialised because the receive call writes it before it is read.
  auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kSlots * kSlotBytes);
  std::array<platform::net::ReceiveSlot, kSlots> slots;
  for (std::size_t i = 0; i < kSlots; ++i) slots[i].into = std::span(storage.get() + i * kSlotBytes, kSlotBytes);
  while (!closed && socket && socket->is_open()) {
    std::error_code ec;
    co_await socket->async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (closed || ec == asio::error::operation_aborted || !socket->is_open()) break;
    // Limits one wake to 64 receive calls, so flush_touched gets its turn even when datagrams
    // arrive without a pause.
    for (int i = 0; i < 64 && !closed; ++i) {
      const long n = udp_io.receive_many(socket->native_handle(), slots);
      if (n == -EAGAIN || n == -EWOULDBLOCK) break;
      if (n < 0) {
        // A pending ICMP error can make the receive fail. Draining the error queue clears it, and
        // the failed attempt still counts towards the 64, so a lasting error cannot spin here.
        drain_errors();
        continue;
      }
      if (drop_direct) continue;
      for (long k = 0; k < n && !closed; ++k) {
        const auto& slot = slots[static_cast<std::size_t>(k)];
        SocketAddress from;
        if (slot.got.from_length > from.capacity()) continue;
        std::memcpy(from.data(), &slot.from, slot.got.from_length);
        from.resize(slot.got.from_length);
        const auto got = slot.into.first(slot.got.size);
        // Splits an offloaded run back into datagrams: 3000 bytes with a segment of 1200 give
        // pieces of 1200, 1200 and 600.
        for (std::size_t at = 0; at < got.size() && !closed; at += slot.got.segment) {
          on_udp(from, got.subspan(at, std::min(slot.got.segment, got.size() - at)));
        }
      }
      if (static_cast<std::size_t>(n) < kSlots) break;  // the queue is empty for now
    }
    flush_touched();
  }
}

void EndpointCore::flush_touched() {
  // The two vectors trade their storage, so a steady stream of datagrams allocates nothing here.
  auto batch = std::move(touched);
  touched = std::move(touched_spare);
  touched.clear();
  // Sorting brings equal pointers together so that unique can remove the repeats. A connection
  // that received ten datagrams in this batch is kicked once.
  std::sort(batch.begin(), batch.end());
  batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
  for (auto& c : batch) c->kick_soon();
  batch.clear();
  touched_spare = std::move(batch);
  // A ping that came with a handshake packet is answered after the flight that packet called for.
  for (const auto& [to, txid] : pings_to_answer) send_udp(to, encode_probe(Probe{kProbePong, txid, key.public_key()}));
  pings_to_answer.clear();
}

void EndpointCore::on_udp(const SocketAddress& from, std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return;
  if (auto probe = view_probe(datagram)) {
    if (probe->type == kProbePing) {
      // Only answered: a connection learns its peer's address from its own QUIC datagrams. Several
      // endpoints may share one key, so a ping says nothing about which connection it belongs to.
      if (pings_to_answer.size() < kMaxPendingPings) {
        pings_to_answer.emplace_back(from, probe->txid);
      } else {
        // With the list full, the answer goes out at once, which keeps the list's size bounded
        // between two flushes.
        send_udp(from, encode_probe(Probe{kProbePong, probe->txid, key.public_key()}));
      }
    } else {
      auto it = probes.find(probe->txid);
      // heartbeat_round clears the ids of earlier rounds, so a pong that comes after the next
      // round has begun is ignored.
      if (it == probes.end()) return;
      auto c = it->second.lock();
      // The pong must name the key this connection expects, so that another endpoint answering at
      // the same address is not taken for the peer.
      if (!c || !c->peer || !std::equal(probe->sender.begin(), probe->sender.end(), c->peer->bytes().begin())) return;
      // The address the pong came from becomes the path for sending, and last_pong restarts the
      // period after which direct_path calls it stale.
      c->direct = from;
      c->last_pong = monotonic_now();
    }
    return;
  }
  on_quic_datagram(datagram, from, std::nullopt);
}

void EndpointCore::on_relay_datagram(const RelayUrl& url, const PublicKey& from,
                                     std::span<const std::uint8_t> datagram) {
  // Probes test a UDP address, and a datagram from a relay has none, so a probe that arrives this
  // way is dropped.
  if (datagram.empty() || view_probe(datagram)) return;
  on_quic_datagram(datagram, std::nullopt, std::make_pair(url, from));
}

void EndpointCore::on_quic_datagram(std::span<const std::uint8_t> datagram, const std::optional<SocketAddress>& udp_from,
                                    const std::optional<std::pair<RelayUrl, PublicKey>>& relay_from) {
  if (closed) return;
  auto id = QuicConnection::destination_id(datagram);
  if (!id) return;
  std::shared_ptr<ConnectionCore> c;
  const std::string_view key(reinterpret_cast<const char*>(id->data()), id->size());
  if (auto it = by_id.find(key); it != by_id.end()) c = it->second.lock();
  if (!c) {
    const auto accepted = accepted_alpns();
    // An unknown id starts a new connection only if the endpoint offers an ALPN, has room below
    // kMaxConnections and the datagram is an Initial. Stray packets of connections already
    // forgotten end here without a reply.
    if (accepted.empty() || connections.size() >= kMaxConnections || !QuicConnection::is_initial(datagram)) return;
    c = std::make_shared<ConnectionCore>(shared_from_this(), true);
    QuicConfig config{true, identity, std::nullopt, accepted, options.transport};
    // Through a relay, the dialler may still reach us directly later (unless we have no socket).
    config.max_datagram = udp_from ? udp_datagram_limit(*udp_from) : socket ? kMinDatagram : kMaxDatagram;
    // The QUIC connection gets c as a raw pointer for its callbacks. This holds because c owns the
    // QUIC connection and is created before it.
    auto quic = QuicConnection::server(std::move(config), c.get(), datagram, monotonic_now());
    if (!quic) return;
    c->quic = std::move(*quic);
    connections.insert(c);
  }
  // A source address that is not yet known becomes a candidate, up to kMaxDirectCandidates. This
  // is how the accepting side learns where to send its replies.
  if (udp_from && std::find(c->candidates.begin(), c->candidates.end(), *udp_from) == c->candidates.end() &&
      c->candidates.size() < kMaxDirectCandidates) {
    c->candidates.push_back(*udp_from);
  }
  if (relay_from) {
    c->relay = relay_from->first;
    // send_for needs a peer key to use a relay, and during the handshake the sender named by the
    // relay is the only one at hand. after_io replaces it with the key from the handshake once
    // that is complete.
    if (!c->peer) c->peer = relay_from->second;
  }
  c->quic->receive(datagram, monotonic_now());
  // The reply is not sent here: flush_touched does that later, so several datagrams for one
  // connection are answered together.
  touched.push_back(c);
  if (!c->peer && c->quic->remote_id()) c->peer = c->quic->remote_id();
}

// Prefers the relay the connection is tied to, then falls back to the first connected one in map
// order. The pointer is borrowed from relays, so use it at once on the strand and do not keep it.
RelayClient* EndpointCore::relay_to(const ConnectionCore& connection) {
  if (connection.relay) {
    auto it = relays.find(*connection.relay);
    if (it != relays.end() && it->second->connected()) return it->second.get();
  }
  for (auto& [url, client] : relays) {
    if (client->connected()) return client.get();
  }
  return nullptr;
}

bool EndpointCore::direct_path(ConnectionCore& c) {
  const Timestamp now = monotonic_now();
  // Three and a half heartbeat intervals in nanoseconds: an interval of 5000 ms gives 15 s plus
  // 2.5 s. A few lost probes are tolerated before the path is given up.
  const Timestamp stale_after = 3 * static_cast<Timestamp>(heartbeat_interval.count()) * 1'000'000 +
                                static_cast<Timestamp>(heartbeat_interval.count()) * 500'000;
  // The question has a side effect: a stale address is cleared, and sending then falls back to a
  // relay or the candidates until a new pong arrives.
  if (c.direct && now - c.last_pong > stale_after) c.direct.reset();
  return c.direct && socket;
}

// Chooses the path for one datagram: a confirmed direct address, else a relay, else all
// candidates. If none exists the datagram is dropped, which QUIC treats like a loss on the
// network. route records the choice for Connection::route, with 0 for direct and 1 for relay.
void EndpointCore::send_for(ConnectionCore& c, std::span<const std::uint8_t> datagram) {
  // The drop hook acts in send_udp: a dropped direct path is noticed only by the missed probes.
  if (direct_path(c)) {
    send_udp(*c.direct, datagram);
    c.route = 0;
    return;
  }
  if (c.peer) {
    if (RelayClient* relay = relay_to(c)) {
      relay->send(*c.peer, datagram);
      c.route = 1;
      return;
    }
  }
  if (socket && !c.candidates.empty()) {
    // Sends a copy to each candidate, since it is not yet known which one works. QUIC discards
    // duplicate packets, so a peer reached at two addresses is not confused.
    for (const auto& to : c.candidates) send_udp(to, datagram);
    c.route = 0;
  }
}

void EndpointCore::send_udp(const SocketAddress& to, std::span<const std::uint8_t> datagram) {
  if (!socket || drop_direct) return;
  // The socket is opened for IPv4, so other addresses cannot be sent to.
  if (!to.address().is_v4()) return;
  std::error_code ec;
  socket->send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  // A full send buffer is not retried. The datagram counts as lost and QUIC's recovery sends its
  // contents again.
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    // A pending ICMP error fails the next send, which then sent nothing: read the error queue, retry once.
    drain_errors();
    socket->send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  }
}

void EndpointCore::send_udp_segments(const SocketAddress& to, std::span<const std::uint8_t> datagrams,
                                     std::size_t segment) {
  if (!socket || drop_direct || !to.address().is_v4()) return;
  if (segmentation_offload) {
    long sent = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      sent = udp_io.send_segments(socket->native_handle(), to.data(), static_cast<socklen_t>(to.size()), datagrams,
                                  segment);
      if (sent >= 0) return;
      if (sent == -EAGAIN || sent == -EWOULDBLOCK || sent == -ENOBUFS) return;  // dropped, as a full queue drops one
      if (sent != -ECONNREFUSED && sent != -EHOSTUNREACH && sent != -ENETUNREACH) break;
      // A pending ICMP error failed this send: read the error queue, retry once.
      drain_errors();
    }
    // Two unreachable errors in a row concern the peer and not offloading, so the batch is dropped
    // and offloading stays on.
    if (sent == -ECONNREFUSED || sent == -EHOSTUNREACH || sent == -ENETUNREACH) return;
    // The kernel or the device does not take it: one datagram at a time from now on.
    segmentation_offload = false;
  }
  // Sends the batch piece by piece: 3000 bytes with a segment of 1200 make three sends, the last
  // of 600 bytes.
  for (std::size_t at = 0; at < datagrams.size(); at += segment) {
    send_udp(to, datagrams.subspan(at, std::min(segment, datagrams.size() - at)));
  }
}

void EndpointCore::heartbeat_round() {
  // Forgets unanswered probes from before, so the map does not grow from round to round.
  probes.clear();
  if (!socket) return;
  for (auto& c : connections) {
    if (!c->peer || c->candidates.empty()) continue;
    // Probes the candidates even while a direct path is known. The pongs keep that path fresh, and
    // one from another address moves the connection there.
    for (const auto& to : c->candidates) {
      const std::uint64_t txid = random_u64();
      probes[txid] = c;
      send_udp(to, encode_probe(Probe{kProbePing, txid, key.public_key()}));
    }
  }
}

asio::awaitable<void> EndpointCore::heartbeat_loop() {
  auto self = shared_from_this();
  while (!closed) {
    // The first round runs before the first wait, so there is no delay of one interval at the
    // start. When shutdown cancels the timer, the loop condition sees closed and ends.
    heartbeat_round();
    heartbeat.expires_after(heartbeat_interval);
    std::error_code ec;
    co_await heartbeat.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Builds the new snapshot on the strand without the lock, then moves it in under the mutex, so
// readers on other threads are held up briefly. The home relay is the first connected one in map
// order.
void EndpointCore::relay_state_changed() {
  std::vector<RelayStatus> statuses;
  std::optional<RelayUrl> home;
  for (auto& [url, client] : relays) {
    statuses.push_back(client->status());
    if (!home && client->connected()) home = url;
  }
  std::lock_guard lock(mutex);
  relay_snapshot = std::move(statuses);
  home_relay = std::move(home);
}

// ---------------------------------------------------------------------------------------------
// Streams

SendStream::SendStream(std::shared_ptr<ConnectionCore> connection, std::int64_t id)
    : connection_(std::move(connection)), id_(id) {}

SendStream::~SendStream() {
  // A stream that was moved from has no connection_ and so does not finish a stream that now
  // belongs to another handle.
  if (connection_) finish();
}

// Not a coroutine itself: the task's frame holds everything (one frame fewer per call).
asio::awaitable<std::expected<void, StreamError>> SendStream::write_all(std::span<const std::uint8_t> data) {
  // The task keeps the span and not a copy of the bytes, so the caller's buffer must stay valid
  // until the result arrives.
  return on_strand<std::expected<void, StreamError>>(
      connection_->endpoint->strand,
      [](std::shared_ptr<ConnectionCore> c, std::int64_t id, std::span<const std::uint8_t> data) -> asio::awaitable<std::expected<void, StreamError>> {
        std::size_t done = 0;
        while (done < data.size()) {
          if (!c->quic || c->gone) co_return std::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0, c->error_now()});
          if (auto e = c->error_now()) co_return std::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0, e});
          if (auto stop = c->quic->stream_stopped(id)) {
            co_return std::unexpected(StreamError{StreamError::Kind::Stopped, *stop, std::nullopt});
          }
          if (c->quic->stream_send_closed(id)) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, {}});
          // Takes as many bytes as fit, possibly fewer than offered. 0 means there is no room, and
          // the loop then waits for a change before it tries again.
          const std::size_t n = c->quic->stream_send(id, data.subspan(done));
          if (n > 0) {
            done += n;
            c->kick();
            continue;
          }
          // Earlier parts may already have been taken when the cancellation arrives, and the error
          // does not say how many bytes that was.
          if (co_await wait_signal(c->signal)) co_return std::unexpected(StreamError{StreamError::Kind::Cancelled, 0, {}});
        }
        co_return std::expected<void, StreamError>{};
      }(connection_, id_, data));
}

// Posting lets this be called from any thread, the destructor included. The handler holds the
// core, so it still exists when the handler runs, even if this handle is gone by then.
void SendStream::finish() {
  asio::post(connection_->endpoint->strand, [c = connection_, id = id_] {
    if (c->quic && !c->gone) {
      c->quic->stream_finish(id);
      c->kick();
    }
  });
}

void SendStream::reset(std::uint64_t code) {
  asio::post(connection_->endpoint->strand, [c = connection_, id = id_, code] {
    if (c->quic && !c->gone) {
      c->quic->stream_reset(id, code);
      c->kick();
    }
  });
}

asio::awaitable<std::expected<void, StreamError>> SendStream::finished() {
  auto c = connection_;
  const std::int64_t id = id_;
  co_return co_await on_strand<std::expected<void, StreamError>>(
      c->endpoint->strand,
      [](std::shared_ptr<ConnectionCore> c, std::int64_t id) -> asio::awaitable<std::expected<void, StreamError>> {
        for (;;) {
          if (!c->quic || c->gone) co_return std::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0, c->error_now()});
          // Asked before the stop code and the connection error, so a close that follows a
          // completed stream does not turn success into failure while the connection is still
          // registered.
          if (c->quic->stream_send_done(id)) co_return std::expected<void, StreamError>{};
          if (auto stop = c->quic->stream_stopped(id)) {
            co_return std::unexpected(StreamError{StreamError::Kind::Stopped, *stop, std::nullopt});
          }
          if (auto e = c->error_now()) co_return std::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0, e});
          if (co_await wait_signal(c->signal)) co_return std::unexpected(StreamError{StreamError::Kind::Cancelled, 0, {}});
        }
      }(c, id));
}

// Reads the connection through recv, so it must be called before recv is moved away, as
// start_stream in the forwarder does.
asio::any_io_executor BiStream::strand() const { return recv.connection_->endpoint->strand; }

RecvStream::RecvStream(std::shared_ptr<ConnectionCore> connection, std::int64_t id)
    : connection_(std::move(connection)), id_(id) {}

RecvStream::~RecvStream() {
  if (!connection_) return;
  asio::post(connection_->endpoint->strand, [c = connection_, id = id_] {
    if (c->quic && !c->gone) {
      // Lets the connection give up what it keeps for the receiving side, as nobody can read it
      // after the handle is gone.
      c->quic->stream_release(id);
      c->kick();
    }
  });
}

// Not a coroutine itself: the task's frame holds everything (one frame fewer per call).
asio::awaitable<std::expected<std::size_t, StreamError>> RecvStream::read_some(std::span<std::uint8_t> into) {
  return on_strand<std::expected<std::size_t, StreamError>>(
      connection_->endpoint->strand,
      [](std::shared_ptr<ConnectionCore> c, std::int64_t id, std::span<std::uint8_t> into) -> asio::awaitable<std::expected<std::size_t, StreamError>> {
        for (;;) {
          if (!c->quic || c->gone) co_return std::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0, c->error_now()});
          // Reads before it looks at the connection error, so bytes that arrived ahead of a close
          // are still delivered while the connection is registered.
          const StreamRead r = c->quic->stream_read(id, into);
          if (r.reset) co_return std::unexpected(StreamError{StreamError::Kind::Reset, *r.reset, std::nullopt});
          if (r.bytes > 0) {
            // Reading may give the peer room to send more. The flush that tells it so is deferred,
            // so several reads in a row can share one.
            c->kick_soon();
            co_return r.bytes;
          }
          // A result of 0 bytes means the end of the stream, or that the caller passed an empty
          // buffer, which would otherwise wait forever.
          if (r.fin || into.empty()) co_return std::size_t{0};
          if (auto e = c->error_now()) co_return std::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0, e});
          if (r.closed) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, {}});
          if (co_await wait_signal(c->signal)) co_return std::unexpected(StreamError{StreamError::Kind::Cancelled, 0, {}});
        }
      }(connection_, id_, into));
}

void RecvStream::stop(std::uint64_t code) {
  asio::post(connection_->endpoint->strand, [c = connection_, id = id_, code] {
    if (c->quic && !c->gone) {
      c->quic->stream_stop(id, code);
      c->kick();
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

// The peer is set before a handle is given out: connect sets it when dialling and after_io before
// queuing for accept. The reference points into the core, so it must not outlive the handles that
// keep the core alive.
const PublicKey& Connection::remote_id() const { return *core_->peer; }
const std::string& Connection::alpn() const { return core_->alpn; }

namespace {

// One loop serves both opening and accepting a stream. When no stream is available it waits for
// the connection's signal and tries again, so a caller sees a stream, an error or its own
// cancellation.
asio::awaitable<std::expected<BiStream, ConnectionError>> stream_op(std::shared_ptr<ConnectionCore> c, bool open) {
  co_return co_await on_strand<std::expected<BiStream, ConnectionError>>(
      c->endpoint->strand,
      [](std::shared_ptr<ConnectionCore> c, bool open) -> asio::awaitable<std::expected<BiStream, ConnectionError>> {
        for (;;) {
          if (!c->quic || c->gone) {
            co_return std::unexpected(c->error_now().value_or(ConnectionError{ConnectionError::Kind::EndpointClosed, 0, {}}));
          }
          if (auto e = c->error_now()) co_return std::unexpected(*e);
          std::optional<std::int64_t> id;
          if (open) {
            auto opened = c->quic->open_bidi();
            if (opened) {
              id = *opened;
            } else if (opened.error() == QuicConnection::OpenError::Closed) {
              co_return std::unexpected(
                  c->error_now().value_or(ConnectionError{ConnectionError::Kind::EndpointClosed, 0, {}}));
            }
          } else {
            id = c->quic->accept_bidi();
          }
          if (id) co_return BiStream{SendStream(c, *id), RecvStream(c, *id)};
          if (co_await wait_signal(c->signal)) {
            co_return std::unexpected(ConnectionError{ConnectionError::Kind::LocallyClosed, 0, "cancelled"});
          }
        }
      }(c, open));
}

}  // namespace

asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::open_bi() { return stream_op(core_, true); }
asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::accept_bi() { return stream_op(core_, false); }

void Connection::close(std::uint64_t code, std::string_view reason) {
  // The reason is copied into the handler, because the view may point to memory that is gone when
  // the strand gets to it.
  asio::post(core_->endpoint->strand, [c = core_, code, r = std::string(reason)] {
    if (c->quic && !c->gone) {
      c->quic->close(code, r, monotonic_now());
      c->after_io();
    }
  });
  // Visible at once to readers on other threads.
  std::lock_guard lock(core_->close_mutex);
  // Keeps an earlier reason if there is one. When the strand later runs publish_close, it finds
  // this value and leaves it.
  if (!core_->closed_with) core_->closed_with = ConnectionError{ConnectionError::Kind::LocallyClosed, code, std::string(reason)};
}

std::optional<ConnectionError> Connection::close_reason() const {
  std::lock_guard lock(core_->close_mutex);
  return core_->closed_with;
}

asio::awaitable<ConnectionError> Connection::closed() {
  auto c = core_;
  co_return co_await on_strand<ConnectionError>(
      c->endpoint->strand,
      [](std::shared_ptr<ConnectionCore> c) -> asio::awaitable<ConnectionError> {
        for (;;) {
          // Asked before gone, so the caller gets the recorded cause when there is one and the
          // general endpoint error only otherwise.
          if (auto e = c->error_now()) co_return *e;
          if (c->gone) co_return ConnectionError{ConnectionError::Kind::EndpointClosed, 0, {}};
          if (co_await wait_signal(c->signal)) co_return ConnectionError{ConnectionError::Kind::LocallyClosed, 0, "cancelled"};
        }
      }(c));
}

std::optional<Route> Connection::route() const {
  if (close_reason()) return std::nullopt;
  const int r = core_->route.load();
  // A negative value means that no datagram has been sent by either path yet, so there is no route
  // to report.
  if (r < 0) return std::nullopt;
  return r == 0 ? Route::Direct : Route::Relay;
}

// ---------------------------------------------------------------------------------------------
// Endpoint

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}

Endpoint::~Endpoint() {
  // A destructor cannot wait for the strand, so the shutdown is posted, and the captured core
  // stays alive until it has run.
  asio::post(core_->strand, [c = core_] { c->shutdown(); });
}

asio::awaitable<std::expected<std::shared_ptr<Endpoint>, P2pError>> Endpoint::bind(asio::any_io_executor executor,
                                                                                     EndpointOptions options) {
  // The key is copied out before options is moved into the core further down.
  SecretKey key = options.secret_key ? *options.secret_key : SecretKey::generate();
  auto identity = TlsIdentity::create(key);
  if (!identity) co_return std::unexpected(identity.error());
  auto core = std::make_shared<EndpointCore>(executor, std::move(options), std::move(key), std::move(*identity));
  if (auto opened = core->open_socket(); !opened) co_return std::unexpected(opened.error());
  // start touches strand state and so runs on the strand. bind returns after that, so the caller
  // gets an endpoint whose loops are already spawned.
  co_await on_strand(core->strand, [](std::shared_ptr<EndpointCore> core) -> asio::awaitable<void> {
    core->start();
    co_return;
  }(core));
  co_return std::shared_ptr<Endpoint>(new Endpoint(core));
}

const PublicKey& Endpoint::id() const { return core_->key.public_key(); }

void Endpoint::set_alpns(std::vector<std::string> alpns) {
  // Applies to connections that arrive later. One that exists already received its own copy of the
  // list when it was created.
  std::lock_guard lock(core_->mutex);
  core_->alpns = std::move(alpns);
}

std::vector<SocketAddress> Endpoint::bound_sockets() const {
  std::lock_guard lock(core_->mutex);
  return core_->bound;
}

PeerAddress Endpoint::address() const {
  PeerAddress out{core_->key.public_key(), {}, {}};
  std::lock_guard lock(core_->mutex);
  if (core_->home_relay) out.relay_urls.insert(*core_->home_relay);
  for (const auto& b : core_->bound) {
    // The socket is usually bound to all interfaces, so its port is combined with the address of
    // each interface that is up: one port and two interfaces give two addresses.
    for (const auto& ip : interface_addresses()) out.direct_addresses.insert(SocketAddress(ip, b.port()));
  }
  return out;
}

std::vector<RelayStatus> Endpoint::relay_statuses() const {
  std::lock_guard lock(core_->mutex);
  return core_->relay_snapshot;
}

asio::awaitable<void> Endpoint::insert_relay(RelayUrl url, RelayConfig config) {
  auto c = core_;
  co_await on_strand(c->strand, [](std::shared_ptr<EndpointCore> c, RelayUrl url, RelayConfig config) -> asio::awaitable<void> {
    if (c->closed) co_return;
    // A relay with the same URL is stopped and removed first, because emplace would keep the old
    // client and ignore the new one.
    if (auto it = c->relays.find(url); it != c->relays.end()) {
      it->second->stop();
      c->relays.erase(it);
    }
    auto client = std::make_shared<RelayClient>(c->weak_from_this(), c->strand, url, config, c->key,
                                                 c->options.test_relay_trust_file);
    c->relays.emplace(url, client);
    c->options.relay_mode.enabled = true;
    c->options.relay_mode.map[url] = config;
    client->start();
    c->relay_state_changed();
  }(c, std::move(url), config));
}

asio::awaitable<void> Endpoint::remove_relay(RelayUrl url) {
  auto c = core_;
  co_await on_strand(c->strand, [](std::shared_ptr<EndpointCore> c, RelayUrl url) -> asio::awaitable<void> {
    if (c->closed) co_return;
    if (auto it = c->relays.find(url); it != c->relays.end()) {
      it->second->stop();
      // Connections tied to this URL are not closed; relay_to no longer finds it and picks another
      // connected relay, if there is one.
      c->relays.erase(it);
    }
    c->options.relay_mode.map.erase(url);
    c->relay_state_changed();
  }(c, std::move(url)));
}

asio::awaitable<void> Endpoint::network_change() {
  auto c = core_;
  co_await on_strand(c->strand, [](std::shared_ptr<EndpointCore> c) -> asio::awaitable<void> {
    if (c->closed) co_return;
    for (auto& [url, client] : c->relays) client->reconnect();
    // Addresses confirmed on the old network may no longer work. Clearing them sends traffic
    // through a relay or the candidates until the probes sent below are answered.
    for (auto& conn : c->connections) conn->direct.reset();
    c->heartbeat_round();
  }(c));
}

asio::awaitable<std::expected<Connection, P2pError>> Endpoint::connect(PeerAddress peer, std::string alpn) {
  auto core = core_;
  co_return co_await on_strand<std::expected<Connection, P2pError>>(
      core->strand,
      [](std::shared_ptr<EndpointCore> core, PeerAddress peer, std::string alpn) -> asio::awaitable<std::expected<Connection, P2pError>> {
        if (core->closed) co_return p2p_failure(P2pError::Kind::Closed, "the endpoint is closed");
        auto c = std::make_shared<ConnectionCore>(core, false);
        c->peer = peer.id;
        c->alpn = alpn;
        if (core->socket) {
          for (const auto& a : peer.direct_addresses) {
            if (a.address().is_v4() && c->candidates.size() < kMaxDirectCandidates) c->candidates.push_back(a);
          }
        }
        for (const auto& url : peer.relay_urls) {
          // Picks the first of the peer's relays that this endpoint has a client for. If none
          // matches, relay stays empty and relay_to may still use another connected one.
          if (core->relays.count(url)) {
            c->relay = url;
            break;
          }
        }
        // A configured relay counts as a path even if it is not connected yet, so the dial then
        // waits instead of failing at once.
        if (c->candidates.empty() && core->relays.empty())
          co_return p2p_failure(P2pError::Kind::Unreachable, "no path to the peer");
        QuicConfig config{false, core->identity, peer.id, {alpn}, core->options.transport,
                          core->options.test_omit_client_certificate};
        config.max_datagram = common_datagram_limit(c->candidates);
        auto quic = QuicConnection::client(std::move(config), c.get(), monotonic_now());
        if (!quic) co_return std::unexpected(quic.error());
        c->quic = std::move(*quic);
        // Inserted only after the client was created, so the early returns above leave nothing
        // behind in the set.
        core->connections.insert(c);
        // The Initial leaves first: the handshake is the long pole, the probes only pick the path.
        c->kick();
        for (const auto& to : c->candidates) {
          const std::uint64_t txid = random_u64();
          // Registered before the probe is sent, so the pong finds its connection. Probing here
          // saves waiting for the next heartbeat round to learn the direct path.
          core->probes[txid] = c;
          core->send_udp(to, encode_probe(Probe{kProbePing, txid, core->key.public_key()}));
        }
        for (;;) {
          if (auto e = c->error_now()) {
            // The peer's application closed it (a host refusing this dialler closes right after the
            // handshake): handed over closed, so the caller reads the code as from any later close.
            if (e->kind == ConnectionError::Kind::ApplicationClosed) {
              c->publish_close();
              co_return Connection(c);
            }
            co_return p2p_failure(P2pError::Kind::Connection, e->message());
          }
          if (c->gone) co_return p2p_failure(P2pError::Kind::Closed, "the endpoint is closed");
          if (c->quic->established()) co_return Connection(c);
          // With no candidates this is 0 >= 0 and so true, which lets a dial through a relay alone
          // fail as soon as the relay reports that the peer is not there.
          const bool direct_gone = c->unreachable.size() >= c->candidates.size();
          if ((!c->candidates.empty() && direct_gone && !c->relay) || (c->relay_not_here && direct_gone)) {
            c->quic->close(0, "unreachable", monotonic_now());
            c->after_io();
            co_return p2p_failure(P2pError::Kind::Unreachable, "the peer is not reachable at its direct addresses");
          }
          if (co_await wait_signal(c->signal)) {
            // Closes the half-made connection, so that a cancelled dial does not go on with its
            // handshake unattended.
            c->quic->close(0, "cancelled", monotonic_now());
            c->after_io();
            co_return p2p_failure(P2pError::Kind::Cancelled, "cancelled");
          }
        }
      }(core, std::move(peer), std::move(alpn)));
}

asio::awaitable<std::optional<Connection>> Endpoint::accept() {
  auto core = core_;
  co_return co_await on_strand<std::optional<Connection>>(
      core->strand,
      [](std::shared_ptr<EndpointCore> core) -> asio::awaitable<std::optional<Connection>> {
        for (;;) {
          if (core->closed) co_return std::nullopt;
          while (!core->accept_queue.empty()) {
            auto c = core->accept_queue.front();
            core->accept_queue.pop_front();
            // A connection can fail while it waits in the queue. Such an entry is skipped and the
            // next one is tried.
            if (!c->gone && !c->error_now()) co_return Connection(c);
          }
          // shutdown also cancels this timer, but not the coroutine. The loop then runs once more
          // and returns empty at the closed check.
          if (co_await wait_signal(core->accept_signal)) co_return std::nullopt;
        }
      }(core));
}

asio::awaitable<void> Endpoint::close() {
  auto core = core_;
  co_await on_strand(core->strand, [](std::shared_ptr<EndpointCore> core) -> asio::awaitable<void> {
    // Runs on the strand and is awaited, so the socket is closed and the connections are dropped
    // when the caller continues.
    core->shutdown();
    co_return;
  }(core));
}

bool Endpoint::closed() const { return core_->closed; }

// While set, UDP datagrams are neither sent nor taken in, but the direct address stays. It is
// given up when direct_path finds the last pong too old.
void Endpoint::set_drop_direct(bool drop) { core_->drop_direct = drop; }

}  // namespace tovanik::transport::p2p
