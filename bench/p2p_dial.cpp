// Dial to first byte: a fresh p2p connection over 127.0.0.1 (QUIC, TLS 1.3 inside, client
// certificate and ALPN required), one stream, one byte there and back, beside the same exchange over
// TCP with a GnuTLS TLS 1.3 session (the same Ed25519 keys and certificates, the same TLS settings).
// Both servers live in this process on their own threads.
//
// The argument is a delay added to each direction (ms): 0 dials 127.0.0.1 directly; otherwise every
// datagram or TCP segment goes through a relay in this process that holds it that long. TCP's own
// handshake is not seen by a relay in user space (the kernel completes it), so the TCP relay lets the
// first client bytes of a connection leave one round trip after the accept, as they would behind a
// delayed SYN and SYN-ACK.
//
// Where the process may run on several CPUs (taskset), the server side runs on the first of them,
// the client side on the second and the relay on the third (or the first again).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "transport/core/p2p/endpoint.h"
#include "transport/core/p2p/tls_identity.h"

namespace p2p = tovanik::transport::p2p;

namespace {

constexpr const char* kAlpn = "bench/1";
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

p2p::EndpointOptions direct_only(p2p::SecretKey key) {
  p2p::EndpointOptions o;
  o.secret_key = std::move(key);
  o.transport.max_concurrent_bidi_streams = 32;
  o.transport.max_concurrent_uni_streams = 0;
  o.bind_v4 = p2p::SocketAddress(asio::ip::address_v4::loopback(), 0);
  return o;
}

// ---- CPUs ----

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}
// Read before any thread is pinned.
const std::vector<int> kCpus = allowed_cpus();

enum class Role { Server = 0, Client = 1, Relay = 2 };

void pin_this_thread(Role role) {
  if (kCpus.size() < 2) return;
  const auto index = static_cast<std::size_t>(role);
  const int cpu = kCpus[index < kCpus.size() ? index : 0];
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// One io_context on one pinned thread.
class IoThread {
 public:
  explicit IoThread(Role role) : work_(asio::make_work_guard(io_)), thread_([this, role] {
    pin_this_thread(role);
    io_.run();
  }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// CPU time of the calling thread (user and system), seconds.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

asio::awaitable<double> io_thread_cpu_seconds() { co_return thread_cpu_seconds(); }

// ---- delaying relays ----

using Clock = std::chrono::steady_clock;

// UDP: the client sends to `front()`, the server sees the datagrams come from another socket; each
// datagram is held `delay` in either direction.
class UdpRelay {
 public:
  UdpRelay(asio::io_context& io, asio::ip::udp::endpoint server, std::chrono::milliseconds delay)
      : state_(std::make_shared<State>(io, server, delay)) {
    asio::co_spawn(io, forward(state_, true), asio::detached);
    asio::co_spawn(io, forward(state_, false), asio::detached);
  }
  asio::ip::udp::endpoint front() const { return state_->front.local_endpoint(); }
  asio::awaitable<bool> stop() {
    std::error_code ignored;
    state_->front.close(ignored);
    state_->back.close(ignored);
    co_return true;
  }

 private:
  struct State {
    State(asio::io_context& io, asio::ip::udp::endpoint to_server, std::chrono::milliseconds d)
        : front(io, {asio::ip::address_v4::loopback(), 0}), back(io, {asio::ip::address_v4::loopback(), 0}),
          server(to_server), delay(d) {}
    asio::ip::udp::socket front;
    asio::ip::udp::socket back;
    asio::ip::udp::endpoint server;
    asio::ip::udp::endpoint client;
    std::chrono::milliseconds delay;
  };

  static asio::awaitable<void> forward(std::shared_ptr<State> state, bool to_server) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket& from = to_server ? state->front : state->back;
    for (;;) {
      auto datagram = std::make_shared<std::vector<std::uint8_t>>(65536);
      asio::ip::udp::endpoint sender;
      std::error_code ec;
      const std::size_t n = co_await from.async_receive_from(asio::buffer(*datagram), sender,
                                                             asio::redirect_error(asio::use_awaitable, ec));
      if (!from.is_open()) co_return;
      if (ec) continue;
      datagram->resize(n);
      if (to_server) state->client = sender;
      auto timer = std::make_shared<asio::steady_timer>(executor, state->delay);
      timer->async_wait([timer, datagram, state, to_server](std::error_code) {
        asio::ip::udp::socket& to = to_server ? state->back : state->front;
        std::error_code ignored;
        if (to.is_open()) to.send_to(asio::buffer(*datagram), to_server ? state->server : state->client, 0, ignored);
      });
    }
  }

  std::shared_ptr<State> state_;
};

// TCP: accepts on `port()`, connects to the server and passes bytes each way, each chunk held `delay`.
// The client's first bytes leave no earlier than one round trip after the accept (the handshake the
// kernel already answered).
class TcpRelay {
 public:
  TcpRelay(asio::io_context& io, asio::ip::tcp::endpoint server, std::chrono::milliseconds delay)
      : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0))),
        server_(server), delay_(delay) {
    asio::co_spawn(io, accept_loop(acceptor_, server_, delay_), asio::detached);
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }
  asio::awaitable<bool> stop() {
    std::error_code ignored;
    acceptor_->close(ignored);
    co_return true;
  }

 private:
  struct Pipe {
    explicit Pipe(asio::any_io_executor executor) : client(executor), server(executor) {}
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket server;
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                           asio::ip::tcp::endpoint server, std::chrono::milliseconds delay) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto pipe = std::make_shared<Pipe>(executor);
      std::error_code ec;
      co_await acceptor->async_accept(pipe->client, asio::redirect_error(asio::use_awaitable, ec));
      if (!acceptor->is_open()) co_return;
      if (ec) continue;
      const auto accepted = Clock::now();
      co_await pipe->server.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      pipe->client.set_option(asio::ip::tcp::no_delay(true));
      pipe->server.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(executor, pass(pipe, true, accepted + 2 * delay, delay), asio::detached);
      asio::co_spawn(executor, pass(pipe, false, accepted, delay), asio::detached);
    }
  }

  // Reads chunks and writes each at max(read time, `not_before`) + `delay`, in order.
  static asio::awaitable<void> pass(std::shared_ptr<Pipe> pipe, bool to_server, Clock::time_point not_before,
                                    std::chrono::milliseconds delay) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket& from = to_server ? pipe->client : pipe->server;
    asio::ip::tcp::socket& to = to_server ? pipe->server : pipe->client;
    struct Chunk {
      Clock::time_point due;
      std::vector<std::uint8_t> bytes;
    };
    auto queue = std::make_shared<std::deque<Chunk>>();
    auto wake = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(executor, [](std::shared_ptr<Pipe> keep, asio::ip::tcp::socket& to, decltype(queue) queue,
                                decltype(wake) wake, decltype(done) done) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (;;) {
        if (queue->empty()) {
          if (*done) break;
          std::error_code ec;
          wake->expires_at(Clock::time_point::max());
          co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        timer.expires_at(queue->front().due);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto chunk = std::move(queue->front());
        queue->pop_front();
        co_await asio::async_write(to, asio::buffer(chunk.bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      std::error_code ignored;
      to.shutdown(asio::socket_base::shutdown_send, ignored);
      (void)keep;
    }(pipe, to, queue, wake, done), asio::detached);
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      std::error_code ec;
      const std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      queue->push_back({std::max(Clock::now(), not_before) + delay, {buf.begin(), buf.begin() + n}});
      wake->cancel();
    }
    *done = true;
    wake->cancel();
  }

  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  asio::ip::tcp::endpoint server_;
  std::chrono::milliseconds delay_;
};

// When the server side reached a step of the current dial, beside the dial's start (steady clock, ns; written
// by one side's thread, read by the other's once the echoed byte is back).
struct Timeline {
  std::atomic<std::int64_t> began{0};
  std::atomic<std::int64_t> server_step{0};
  static std::int64_t now() { return Clock::now().time_since_epoch().count(); }
  // Seconds from the dial's start to the server's step.
  double server_step_seconds() const {
    return std::chrono::duration<double>(Clock::duration(server_step.load() - began.load())).count();
  }
};

// ---- p2p ----

asio::awaitable<void> echo_one(p2p::Connection conn) {
  auto s = co_await conn.accept_bi();
  if (!s) co_return;
  std::uint8_t byte = 0;
  auto n = co_await s->recv.read_some(std::span<std::uint8_t>(&byte, 1));
  if (n && *n == 1) co_await s->send.write_all(std::span<const std::uint8_t>(&byte, 1));
  co_await conn.closed();
}

asio::awaitable<void> accept_loop(std::shared_ptr<p2p::Endpoint> server, std::shared_ptr<Timeline> timeline) {
  while (auto conn = co_await server->accept()) {
    timeline->server_step = Timeline::now();
    asio::co_spawn(co_await asio::this_coro::executor, echo_one(*conn), asio::detached);
  }
}

void BM_P2pDialToFirstByte(benchmark::State& state) {
  const std::chrono::milliseconds delay(state.range(0));
  pin_this_thread(Role::Client);
  IoThread server_io(Role::Server);
  IoThread client_io(Role::Client);
  auto a = *client_io.run(p2p::Endpoint::bind(client_io.io().get_executor(), direct_only(p2p::SecretKey::generate())));
  auto b = *server_io.run(p2p::Endpoint::bind(server_io.io().get_executor(), direct_only(p2p::SecretKey::generate())));
  b->set_alpns({kAlpn});
  auto timeline = std::make_shared<Timeline>();
  asio::co_spawn(server_io.io(), accept_loop(b, timeline), asio::detached);
  std::unique_ptr<IoThread> relay_io;
  std::unique_ptr<UdpRelay> relay;
  p2p::PeerAddress to{b->id(), {}, {b->bound_sockets().at(0)}};
  if (delay.count() > 0) {
    relay_io = std::make_unique<IoThread>(Role::Relay);
    const auto server_at = b->bound_sockets().at(0);
    relay = std::make_unique<UdpRelay>(relay_io->io(), asio::ip::udp::endpoint(server_at.address(), server_at.port()), delay);
    to.direct_addresses = {p2p::SocketAddress(relay->front().address(), relay->front().port())};
  }
  // The share of the time until the handshake completes (connect returns), and until the server's accept
  // returns (the server has taken the client's last flight and checked its certificate).
  double connect_seconds = 0;
  double accepted_seconds = 0;
  // Processor time of both sides (their two threads), over the whole loop: what a dial costs besides
  // how long it takes, a figure a loaded machine disturbs less.
  const double cpu_before = client_io.run(io_thread_cpu_seconds()) + server_io.run(io_thread_cpu_seconds());
  for (auto _ : state) {
    // Timed on the client's thread from the dial to the byte's return: the hops between the benchmark's
    // thread and the client's, and the close, are no part of it.
    double seconds = 0;
    const bool ok = client_io.run([&]() -> asio::awaitable<bool> {
      const auto began = Clock::now();
      timeline->began = began.time_since_epoch().count();
      auto conn = co_await a->connect(to, kAlpn);
      connect_seconds += std::chrono::duration<double>(Clock::now() - began).count();
      if (!conn) co_return false;
      auto s = co_await conn->open_bi();
      if (!s) co_return false;
      std::uint8_t byte = 42;
      if (!co_await s->send.write_all(std::span<const std::uint8_t>(&byte, 1))) co_return false;
      auto n = co_await s->recv.read_some(std::span<std::uint8_t>(&byte, 1));
      seconds = std::chrono::duration<double>(Clock::now() - began).count();
      accepted_seconds += timeline->server_step_seconds();
      conn->close(0, "done");
      co_return n && *n == 1;
    }());
    if (!ok) {
      state.SkipWithError("dial failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  const double cpu_after = client_io.run(io_thread_cpu_seconds()) + server_io.run(io_thread_cpu_seconds());
  const double iterations = std::max<double>(1, static_cast<double>(state.iterations()));
  state.counters["connect_us"] = benchmark::Counter(connect_seconds * 1e6 / iterations);
  state.counters["server_us"] = benchmark::Counter(accepted_seconds * 1e6 / iterations);
  state.counters["cpu_us"] = benchmark::Counter((cpu_after - cpu_before) * 1e6 / iterations);
  if (relay) relay_io->run(relay->stop());
  client_io.run(a->close());
  server_io.run(b->close());
}

gnutls_session_t tls_session(unsigned flags, gnutls_certificate_credentials_t credentials, int fd) {
  gnutls_session_t s = nullptr;
  gnutls_init(&s, flags);
  gnutls_priority_set_direct(s, kPriorities, nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, credentials);
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)),
                            static_cast<unsigned>(std::strlen(kAlpn))};
  gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  gnutls_transport_set_int(s, fd);
  return s;
}

void BM_TlsOverTcpDialToFirstByte(benchmark::State& state) {
  const std::chrono::milliseconds delay(state.range(0));
  pin_this_thread(Role::Client);
  const auto client_key = p2p::SecretKey::generate();
  const auto server_key = p2p::SecretKey::generate();
  auto client_id = *p2p::TlsIdentity::create(client_key);
  auto server_id = *p2p::TlsIdentity::create(server_key);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    state.SkipWithError("listen failed");
    return;
  }
  const int one = 1;
  double server_cpu = 0;  // the server thread's processor time, written as it ends
  Timeline timeline;
  std::thread server([&] {
    pin_this_thread(Role::Server);
    const double began = thread_cpu_seconds();
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        server_cpu = thread_cpu_seconds() - began;
        return;
      }
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      gnutls_session_t s = tls_session(GNUTLS_SERVER, server_id->credentials(), fd);
      gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
      int rc;
      do rc = gnutls_handshake(s);
      while (rc < 0 && !gnutls_error_is_fatal(rc));
      timeline.server_step = Timeline::now();
      std::uint8_t byte = 0;
      if (rc == 0 && p2p::peer_certificate_key(s) && gnutls_record_recv(s, &byte, 1) == 1) {
        gnutls_record_send(s, &byte, 1);
      }
      gnutls_deinit(s);
      ::close(fd);
    }
  });
  std::unique_ptr<IoThread> relay_io;
  std::unique_ptr<TcpRelay> relay;
  sockaddr_in dial = at;
  if (delay.count() > 0) {
    relay_io = std::make_unique<IoThread>(Role::Relay);
    relay = std::make_unique<TcpRelay>(relay_io->io(),
                                       asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), ntohs(at.sin_port)), delay);
    dial.sin_port = htons(relay->port());
  }
  const double client_cpu_before = thread_cpu_seconds();
  // As for p2p: until the client's handshake returns, and until the server's does.
  double handshake_seconds = 0;
  double server_seconds = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    timeline.began = began.time_since_epoch().count();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&dial), sizeof dial) == 0;
    gnutls_session_t s = tls_session(GNUTLS_CLIENT, client_id->credentials(), fd);
    int rc = -1;
    if (ok) {
      do rc = gnutls_handshake(s);
      while (rc < 0 && !gnutls_error_is_fatal(rc));
    }
    handshake_seconds += std::chrono::duration<double>(Clock::now() - began).count();
    // The dialler accepts only the key it dialled, as the p2p layer does.
    auto key = rc == 0 ? p2p::peer_certificate_key(s) : std::nullopt;
    std::uint8_t byte = 42;
    ok = key && *key == server_key.public_key() && gnutls_record_send(s, &byte, 1) == 1 &&
         gnutls_record_recv(s, &byte, 1) == 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    server_seconds += timeline.server_step_seconds();
    gnutls_deinit(s);
    ::close(fd);
    if (!ok) {
      state.SkipWithError("TLS dial failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  const double client_cpu = thread_cpu_seconds() - client_cpu_before;
  if (relay) relay_io->run(relay->stop());
  relay.reset();
  relay_io.reset();
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  const double iterations = std::max<double>(1, static_cast<double>(state.iterations()));
  state.counters["cpu_us"] = benchmark::Counter((client_cpu + server_cpu) * 1e6 / iterations);
  state.counters["connect_us"] = benchmark::Counter(handshake_seconds * 1e6 / iterations);
  state.counters["server_us"] = benchmark::Counter(server_seconds * 1e6 / iterations);
}

}  // namespace

// Both timed from the dial to the echoed byte (the close is left out).
BENCHMARK(BM_P2pDialToFirstByte)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_TlsOverTcpDialToFirstByte)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK_MAIN();
