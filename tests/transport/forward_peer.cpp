// tovanik-test-forward-peer: one transport endpoint (host or client side) driven by commands on
// standard input, for end-to-end tests and benchmarks with real programs. Not a product.
//
//   tovanik-test-forward-peer KEY-BYTE [THREADS]
//
// Binds an endpoint whose secret key is 32 bytes of KEY-BYTE and prints "ready ID PORT". Then one
// answer line per command ("error TEXT" on failure):
//   forward TARGET            -> "ok"           the endpoint forwards admitted peers' streams to TARGET
//   proxy ID PORT             -> "proxy PORT"   a loopback proxy to the host ID at 127.0.0.1:PORT
//   close                     -> "closed"       closes the endpoint (its proxies end with it)
//   route ID / refusal ID     -> "none", "direct", "relay" / "none", "removed", "no-place"
// The end of standard input closes the endpoint and ends the program.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/transport/block_on.h"
#include "transport/core/endpoint/endpoint.h"
#include "transport/core/proxy/loopback_proxy.h"

namespace ep = tovanik::transport::endpoint;
namespace p2p = tovanik::transport::p2p;
using tovanik::transport::testing::block_on;

namespace {

asio::awaitable<bool> close_endpoint(std::shared_ptr<ep::Endpoint> endpoint) {
  co_await endpoint->close();
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tovanik-test-forward-peer KEY-BYTE [THREADS]\n";
    return 2;
  }
  const auto key_byte = static_cast<std::uint8_t>(std::stoi(argv[1]));
  const int threads = argc > 2 ? std::stoi(argv[2]) : 2;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  int status = 0;
  {
    auto bound = block_on(io, ep::Endpoint::bind(io.get_executor(), {std::vector<std::uint8_t>(32, key_byte), {}, false, {}}));
    if (!bound) {
      std::cerr << "tovanik-test-forward-peer: " << bound.error().message() << "\n";
      status = 1;
    } else {
      auto endpoint = *bound;
      std::vector<std::shared_ptr<tovanik::transport::proxy::LoopbackProxy>> proxies;
      std::cout << "ready " << endpoint->address().endpoint_id << " " << endpoint->port().value_or(0) << std::endl;
      std::string line;
      while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb, arg, port;
        in >> verb >> arg >> port;
        if (verb == "forward") {
          auto done = endpoint->forward(arg);
          std::cout << (done ? std::string("ok") : "error " + done.error().message()) << std::endl;
        } else if (verb == "proxy") {
          auto made = block_on(io, endpoint->proxy(ep::HostAddress{arg, {}, {"127.0.0.1:" + port}}));
          if (made) {
            proxies.push_back(*made);
            std::cout << "proxy " << (*made)->port() << std::endl;
          } else {
            std::cout << "error " << made.error().message() << std::endl;
          }
        } else if (verb == "close") {
          block_on(io, close_endpoint(endpoint));
          std::cout << "closed" << std::endl;
        } else if (verb == "route") {
          auto route = endpoint->route(arg);
          std::cout << (!route ? "none" : *route == p2p::Route::Direct ? "direct" : "relay") << std::endl;
        } else if (verb == "refusal") {
          auto refusal = endpoint->refusal(arg);
          std::cout << (!refusal ? "none" : *refusal == ep::Refusal::Removed ? "removed" : "no-place") << std::endl;
        } else if (!verb.empty()) {
          std::cout << "error unknown command " << verb << std::endl;
        }
      }
      proxies.clear();
      block_on(io, close_endpoint(endpoint));
    }
  }
  guard.reset();
  for (auto& t : pool) t.join();
  return status;
}
