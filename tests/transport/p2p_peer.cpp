// tovanik-test-peer: one p2p endpoint driven by commands on standard input, for tests that need two
// processes. Not a product.
//
//   tovanik-test-peer [--relay URL] [--relay-only]
//
// Prints "ready ID DIRECT RELAY" once bound (and, with --relay, once the relay accepted it); DIRECT is
// 127.0.0.1:PORT or "-", RELAY the home relay URL or "-". Then one answer line per command:
//   accept BYTES SEED                 wait for a connection and its first stream, then exchange
//   dial ID DIRECT|- RELAY|- BYTES SEED   dial a peer, open a stream, then exchange
// Exchanging sends BYTES bytes of a pattern made from SEED and finishes, while reading the peer's
// bytes to their end; the answer is "done ROUTE SENT-SHA256 RECEIVED-SHA256 RECEIVED-BYTES" or
// "error TEXT". The ALPN is "test/1". The end of standard input ends the program.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <future>
#include <iostream>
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

asio::awaitable<std::string> exchange(p2p::Connection conn, p2p::BiStream stream, std::size_t bytes, std::uint64_t seed) {
  const auto data = pattern(bytes, seed);
  std::vector<std::uint8_t> received;
  auto [sent_error, read_error] = co_await (send_all(stream.send, data) && read_all(stream.recv, received));
  if (!sent_error.empty()) co_return "error sending: " + sent_error;
  if (!read_error.empty()) co_return "error reading: " + read_error;
  const auto route = conn.route();
  std::ostringstream out;
  out << "done " << (!route ? "none" : *route == p2p::Route::Direct ? "direct" : "relay") << " "
      << hex(tovanik::transport::crypto::sha256(data)) << " " << hex(tovanik::transport::crypto::sha256(received))
      << " " << received.size();
  co_return out.str();
}

asio::awaitable<std::string> run_command(std::shared_ptr<p2p::Endpoint> endpoint, std::string line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "accept") {
    std::size_t bytes = 0;
    std::uint64_t seed = 0;
    in >> bytes >> seed;
    auto conn = co_await endpoint->accept();
    if (!conn) co_return std::string("error the endpoint is closed");
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return "error " + stream.error().message();
    co_return co_await exchange(std::move(*conn), std::move(*stream), bytes, seed);
  }
  if (verb == "dial") {
    std::string id, direct, relay;
    std::size_t bytes = 0;
    std::uint64_t seed = 0;
    in >> id >> direct >> relay >> bytes >> seed;
    auto key = p2p::PublicKey::parse(id);
    if (!key) co_return "error " + key.error();
    p2p::PeerAddress to{*key, {}, {}};
    if (direct != "-") to.direct_addresses.insert(*p2p::parse_socket_address(direct));
    if (relay != "-") to.relay_urls.insert(*p2p::RelayUrl::parse(relay));
    auto conn = co_await endpoint->connect(to, "test/1");
    if (!conn) co_return "error " + conn.error();
    auto stream = co_await conn->open_bi();
    if (!stream) co_return "error " + stream.error().message();
    co_return co_await exchange(std::move(*conn), std::move(*stream), bytes, seed);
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
        std::cerr << "tovanik-test-peer: --relay: " << url.error() << "\n";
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
      std::cerr << "tovanik-test-peer: " << bound.error() << "\n";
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
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::cout << block_on(io, run_command(endpoint, line)) << std::endl;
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
