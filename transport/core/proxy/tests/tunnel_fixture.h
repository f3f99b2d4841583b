// Test fixture of the data path in one process: a TCP target server, host endpoint A forwarding to it,
// client endpoint B, and blocking TCP clients with bounded waits (for the tests' own side of a tunnel).
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "transport/core/endpoint/endpoint.h"
#include "transport/core/p2p/strand.h"
#include "transport/core/p2p/tests/test_runtime.h"
#include "transport/core/proxy/loopback_proxy.h"

namespace tovanik::transport::testing {

namespace ep = endpoint;

inline ep::EndpointConfig config_with_key(std::uint8_t key_byte) {
  return {std::vector<std::uint8_t>(32, key_byte), {}, false, std::nullopt};
}

inline std::shared_ptr<ep::Endpoint> bind_endpoint(p2p::testing::Runtime& rt, std::uint8_t key_byte) {
  auto bound = rt.run(ep::Endpoint::bind(rt.executor(), config_with_key(key_byte)));
  EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().message());
  return bound ? *bound : nullptr;
}

// A listener on 127.0.0.1 whose accept loop runs on a strand; the loop shares the acceptor, and closing it is
// posted to that strand, so the test's thread never touches the acceptor while the loop uses it.
class Listener {
 public:
  explicit Listener(asio::any_io_executor ex)
      : strand_(p2p::make_strand(ex)),
        acceptor_(std::make_shared<asio::ip::tcp::acceptor>(strand_, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0})),
        port_(acceptor_->local_endpoint().port()) {}
  ~Listener() {
    asio::post(strand_, [acceptor = acceptor_] {
      std::error_code ec;
      acceptor->close(ec);
    });
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 protected:
  asio::any_io_executor strand_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_;
};

// A TCP server on 127.0.0.1 that echoes every byte and ends its side when the client ends its own.
// `accepted` counts connections.
class EchoServer : public Listener {
 public:
  explicit EchoServer(asio::any_io_executor ex) : Listener(ex) {
    asio::co_spawn(strand_, loop(acceptor_, accepted_), asio::detached);
  }
  int accepted() const { return accepted_->load(); }

 private:
  static asio::awaitable<void> echo(asio::ip::tcp::socket s) {
    std::vector<char> buf(16384);
    for (;;) {
      std::error_code ec;
      std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    std::error_code ec;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  static asio::awaitable<void> loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                    std::shared_ptr<std::atomic<int>> count) {
    for (;;) {
      std::error_code ec;
      asio::ip::tcp::socket s(p2p::make_strand(acceptor->get_executor()));
      co_await acceptor->async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      count->fetch_add(1);
      auto ex = s.get_executor();
      asio::co_spawn(ex, echo(std::move(s)), asio::detached);
    }
  }
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
};

// A TCP server on 127.0.0.1 that accepts connections and never reads from them (a stalled target).
class SinkServer : public Listener {
 public:
  explicit SinkServer(asio::any_io_executor ex) : Listener(ex) {
    asio::co_spawn(strand_, loop(acceptor_, held_), asio::detached);
  }

 private:
  static asio::awaitable<void> loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                    std::shared_ptr<std::vector<asio::ip::tcp::socket>> held) {
    for (;;) {
      std::error_code ec;
      auto s = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      held->push_back(std::move(s));
    }
  }
  std::shared_ptr<std::vector<asio::ip::tcp::socket>> held_ = std::make_shared<std::vector<asio::ip::tcp::socket>>();
};

// A blocking TCP client with a bound on every wait.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  // Sends without blocking for `wait` (at most `limit` bytes); how many bytes the connection took.
  std::size_t send_for(std::chrono::milliseconds wait, std::size_t limit) {
    std::vector<char> chunk(64 * 1024, 'x');
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (done < limit && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::send(fd_, chunk.data(), std::min(chunk.size(), limit - done), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) done += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) break;
    }
    return done;
  }

  // The same with the bytes of `data`, from its start.
  std::size_t send_for(std::chrono::milliseconds wait, std::string_view data) {
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (done < data.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::send(fd_, data.data() + done, std::min<std::size_t>(64 * 1024, data.size() - done),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) done += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) break;
    }
    return done;
  }

  // Reads and discards until `want` bytes arrived, the end or the wait (15 s); how many arrived. Allocates
  // nothing (for counting the allocations of the other side).
  std::size_t discard(std::size_t want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    char buf[16384];
    std::size_t got = 0;
    while (got < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - got), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  // How the peer ended: an orderly close (EOF), a reset, or none within the wait.
  enum class End { Eof, Reset, Timeout };
  struct Read {
    std::string bytes;
    End end = End::Timeout;
  };
  // Reads until `want` bytes arrived (then End::Timeout means "still open"), the end, or the wait.
  Read read(std::size_t want = SIZE_MAX, std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    Read out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[16384];
    while (out.bytes.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.bytes.size()), 0);
      if (n == 0) {
        out.end = End::Eof;
        return out;
      }
      if (n < 0) {
        out.end = errno == ECONNRESET ? End::Reset : End::Timeout;
        return out;
      }
      out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Host A forwarding to an echo server, client B with a loopback proxy to A.
struct Tunnel {
  explicit Tunnel(int threads = 4) : rt(threads), target(rt.executor()) {
    a = bind_endpoint(rt, 1);
    b = bind_endpoint(rt, 2);
    EXPECT_TRUE(a->forward(target.address()).has_value());
    auto made = rt.run(b->proxy(a->address()));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    if (made) proxy = *made;
  }
  ~Tunnel() {
    if (proxy) proxy->close();
    if (b) rt.run(b->close());
    if (a) rt.run(a->close());
  }
  std::string a_id() const { return a->address().endpoint_id; }

  p2p::testing::Runtime rt;
  EchoServer target;
  std::shared_ptr<ep::Endpoint> a;
  std::shared_ptr<ep::Endpoint> b;
  std::shared_ptr<proxy::LoopbackProxy> proxy;
};

}  // namespace tovanik::transport::testing
