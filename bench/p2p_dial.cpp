// Dial to first byte: a fresh p2p connection over 127.0.0.1 (QUIC, TLS 1.3 inside, client
// certificate and ALPN required), one stream, one byte there and back, beside the same exchange over
// TCP with a GnuTLS TLS 1.3 session (the same Ed25519 keys and certificates, the same TLS settings).
// Both servers live in this process on their own threads.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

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

asio::awaitable<void> echo_one(p2p::Connection conn) {
  auto s = co_await conn.accept_bi();
  if (!s) co_return;
  std::uint8_t byte = 0;
  auto n = co_await s->recv.read_some(std::span<std::uint8_t>(&byte, 1));
  if (n && *n == 1) co_await s->send.write_all(std::span<const std::uint8_t>(&byte, 1));
  co_await conn.closed();
}

asio::awaitable<void> accept_loop(std::shared_ptr<p2p::Endpoint> server) {
  while (auto conn = co_await server->accept()) {
    asio::co_spawn(co_await asio::this_coro::executor, echo_one(*conn), asio::detached);
  }
}

void BM_P2pDialToFirstByte(benchmark::State& state) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  auto run = [&](auto task) { return asio::co_spawn(io, std::move(task), asio::use_future).get(); };
  auto a = *run(p2p::Endpoint::bind(io.get_executor(), direct_only(p2p::SecretKey::generate())));
  auto b = *run(p2p::Endpoint::bind(io.get_executor(), direct_only(p2p::SecretKey::generate())));
  b->set_alpns({kAlpn});
  asio::co_spawn(io, accept_loop(b), asio::detached);
  const p2p::PeerAddress to{b->id(), {}, {b->bound_sockets().at(0)}};
  // The share of the time until the handshake completes (connect returns).
  double connect_seconds = 0;
  for (auto _ : state) {
    const bool ok = run([&]() -> asio::awaitable<bool> {
      const auto began = std::chrono::steady_clock::now();
      auto conn = co_await a->connect(to, kAlpn);
      connect_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      if (!conn) co_return false;
      auto s = co_await conn->open_bi();
      if (!s) co_return false;
      std::uint8_t byte = 42;
      if (!co_await s->send.write_all(std::span<const std::uint8_t>(&byte, 1))) co_return false;
      auto n = co_await s->recv.read_some(std::span<std::uint8_t>(&byte, 1));
      conn->close(0, "done");
      co_return n && *n == 1;
    }());
    if (!ok) {
      state.SkipWithError("dial failed");
      break;
    }
  }
  state.counters["connect_us"] =
      benchmark::Counter(connect_seconds * 1e6 / std::max<double>(1, static_cast<double>(state.iterations())));
  run(a->close());
  run(b->close());
  work.reset();
  io.stop();
  t1.join();
  t2.join();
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
  std::thread server([&] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      gnutls_session_t s = tls_session(GNUTLS_SERVER, server_id->credentials(), fd);
      gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
      int rc;
      do rc = gnutls_handshake(s);
      while (rc < 0 && !gnutls_error_is_fatal(rc));
      std::uint8_t byte = 0;
      if (rc == 0 && p2p::peer_certificate_key(s) && gnutls_record_recv(s, &byte, 1) == 1) {
        gnutls_record_send(s, &byte, 1);
      }
      gnutls_deinit(s);
      ::close(fd);
    }
  });
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    gnutls_session_t s = tls_session(GNUTLS_CLIENT, client_id->credentials(), fd);
    int rc = -1;
    if (ok) {
      do rc = gnutls_handshake(s);
      while (rc < 0 && !gnutls_error_is_fatal(rc));
    }
    // The dialler accepts only the key it dialled, as the p2p layer does.
    auto key = rc == 0 ? p2p::peer_certificate_key(s) : std::nullopt;
    std::uint8_t byte = 42;
    ok = key && *key == server_key.public_key() && gnutls_record_send(s, &byte, 1) == 1 &&
         gnutls_record_recv(s, &byte, 1) == 1;
    gnutls_deinit(s);
    ::close(fd);
    if (!ok) {
      state.SkipWithError("TLS dial failed");
      break;
    }
  }
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
}

}  // namespace

BENCHMARK(BM_P2pDialToFirstByte)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TlsOverTcpDialToFirstByte)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
