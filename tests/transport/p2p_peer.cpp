// tovanik-test-peer: one p2p endpoint driven by commands on standard input, for tests that need two
// processes. Not a product.
//
//   tovanik-test-peer [--relay URL] [--relay-only]
//
// Prints "ready ID DIRECT RELAY" once bound (and, with --relay, once the relay accepted it); DIRECT is
// 127.0.0.1:PORT or "-", RELAY the home relay URL or "-". Then one answer line per command:
//   prepare BYTES SEED                make the pattern and the receive buffer now; answers "prepared BYTES"
//   accept BYTES SEED                 wait for a connection and its first stream, then exchange
//   dial ID DIRECT|- RELAY|- BYTES SEED   dial a peer, open a stream, then exchange
// Exchanging sends BYTES bytes of a pattern made from SEED and finishes, while reading the peer's
// bytes to their end; the answer is "done ROUTE SENT-SHA256 RECEIVED-SHA256 RECEIVED-BYTES MS" or
// "error TEXT". MS runs from the command (once its buffers are ready: prepared ones with the same BYTES
// and SEED, or made then) to the end of both directions, before the digests, so that a throughput
// figure measures the transport rather than this program. The ALPN is "test/1". The end of
// standard input ends the program.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "common/hex/hex.h"
#include "tests/transport/block_on.h"
#include "transport/core/crypto/sha256.h"
#include "transport/core/p2p/endpoint.h"
#include "transport/core/p2p/tests/stream_io.h"

namespace p2p = tovanik::transport::p2p;
using namespace asio::experimental::awaitable_operators;
using namespace tovanik::transport::p2p::testing;
using tovanik::transport::testing::block_on;

namespace {

std::string hex(const tovanik::transport::crypto::Sha256Digest& d) { return common::hex::encode(d); }

// The buffers of one exchange, made ahead of the timed part.
struct Prepared {
  std::size_t bytes = 0;
  std::uint64_t seed = 0;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> received;  // sized and written to, so no page is first touched while timed
};

Prepared prepare(std::size_t bytes, std::uint64_t seed) {
  Prepared p{bytes, seed, pattern(bytes, seed), {}};
  p.received.resize(bytes);
  std::memset(p.received.data(), 0xa5, p.received.size());
  return p;
}

// Reads to the end straight into `out`, which was sized for the expected bytes; more bytes than that
// still arrive and count (the buffer grows), and `out` ends at the number of bytes read.
asio::awaitable<std::string> read_into(p2p::RecvStream& stream, std::vector<std::uint8_t>& out) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() + kPiece);
    auto n = co_await stream.read_some(std::span(out).subspan(filled, std::min(kPiece, out.size() - filled)));
    if (!n) {
      out.resize(filled);
      co_return n.error().message();
    }
    if (*n == 0) break;
    filled += *n;
  }
  out.resize(filled);
  co_return std::string();
}

asio::awaitable<std::string> exchange(p2p::Connection conn, p2p::BiStream stream, Prepared& p,
                                      std::chrono::steady_clock::time_point began) {
  auto [sent_error, read_error] = co_await (send_all(stream.send, p.data) && read_into(stream.recv, p.received));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  if (!sent_error.empty()) co_return "error sending: " + sent_error;
  if (!read_error.empty()) co_return "error reading: " + read_error;
  const auto route = conn.route();
  std::ostringstream out;
  out << "done " << (!route ? "none" : *route == p2p::Route::Direct ? "direct" : "relay") << " "
      << hex(tovanik::transport::crypto::sha256(p.data)) << " " << hex(tovanik::transport::crypto::sha256(p.received))
      << " " << p.received.size() << " " << ms.count();
  co_return out.str();
}

// The prepared buffers when they fit the command, fresh ones otherwise; either way used up by one exchange.
Prepared take(std::optional<Prepared>& prepared, std::size_t bytes, std::uint64_t seed) {
  Prepared p = prepared && prepared->bytes == bytes && prepared->seed == seed ? std::move(*prepared) : prepare(bytes, seed);
  prepared.reset();
  return p;
}

asio::awaitable<std::string> run_command(std::shared_ptr<p2p::Endpoint> endpoint, std::string line,
                                         std::optional<Prepared>& prepared) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "prepare") {
    std::size_t bytes = 0;
    std::uint64_t seed = 0;
    in >> bytes >> seed;
    prepared = prepare(bytes, seed);
    co_return "prepared " + std::to_string(bytes);
  }
  if (verb == "accept") {
    std::size_t bytes = 0;
    std::uint64_t seed = 0;
    in >> bytes >> seed;
    auto p = take(prepared, bytes, seed);
    const auto began = std::chrono::steady_clock::now();
    auto conn = co_await endpoint->accept();
    if (!conn) co_return std::string("error the endpoint is closed");
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return "error " + stream.error().message();
    co_return co_await exchange(std::move(*conn), std::move(*stream), p, began);
  }
  if (verb == "dial") {
    std::string id, direct, relay;
    std::size_t bytes = 0;
    std::uint64_t seed = 0;
    in >> id >> direct >> relay >> bytes >> seed;
    auto p = take(prepared, bytes, seed);
    const auto began = std::chrono::steady_clock::now();
    auto key = p2p::PublicKey::parse(id);
    if (!key) co_return "error " + key.error().message;
    p2p::PeerAddress to{*key, {}, {}};
    if (direct != "-") to.direct_addresses.insert(*p2p::parse_socket_address(direct));
    if (relay != "-") to.relay_urls.insert(*p2p::RelayUrl::parse(relay));
    auto conn = co_await endpoint->connect(to, "test/1");
    if (!conn) co_return "error " + conn.error().message;
    auto stream = co_await conn->open_bi();
    if (!stream) co_return "error " + stream.error().message();
    co_return co_await exchange(std::move(*conn), std::move(*stream), p, began);
  }
  co_return "error unknown command " + verb;
}

}  // namespace

int main(int argc, char** argv) {
  p2p::EndpointOptions options;
  options.transport.max_concurrent_bidi_streams = 32;
  options.transport.max_concurrent_uni_streams = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--relay" && i + 1 < argc) {
      auto url = p2p::RelayUrl::parse(argv[++i]);
      if (!url) {
        std::cerr << "tovanik-test-peer: --relay: " << url.error().message << "\n";
        return 2;
      }
      options.relay_mode = p2p::RelayMode::custom({{*url, p2p::RelayConfig{}}});
    } else if (arg == "--relay-only") {
      options.ip_transports = false;
    } else {
      std::cerr << "usage: tovanik-test-peer [--relay URL] [--relay-only]\n";
      return 2;
    }
  }
  const bool wants_relay = options.relay_mode.enabled;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  int status = 0;
  {
    auto bound = block_on(io, p2p::Endpoint::bind(io.get_executor(), std::move(options)));
    if (!bound) {
      std::cerr << "tovanik-test-peer: " << bound.error().message << "\n";
      status = 1;
    } else {
      auto endpoint = *bound;
      endpoint->set_alpns({"test/1"});
      // The relay client's progress is not an event here: poll it, bounded.
      for (int i = 0; wants_relay && i < 2000 && endpoint->address().relay_urls.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const auto address = endpoint->address();
      const auto sockets = endpoint->bound_sockets();
      std::cout << "ready " << endpoint->id().to_string() << " "
                << (sockets.empty() ? std::string("-") : "127.0.0.1:" + std::to_string(sockets[0].port())) << " "
                << (address.relay_urls.empty() ? std::string("-") : address.relay_urls.begin()->text()) << std::endl;
      std::string line;
      std::optional<Prepared> prepared;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::cout << block_on(io, run_command(endpoint, line, prepared)) << std::endl;
      }
      block_on(io, [](std::shared_ptr<p2p::Endpoint> e) -> asio::awaitable<bool> {
        co_await e->close();
        co_return true;
      }(endpoint));
    }
  }
  guard.reset();
  for (auto& t : threads) t.join();
  return status;
}
