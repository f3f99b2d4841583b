// tovanik-test-relay: a small relay server of our own relay protocol (transport/core/p2p/relay_protocol.h)
// for tests and benchmarks. Not a product: no rate limits, one thread.
//
//   tovanik-test-relay [--listen ADDRESS:PORT] [--allow KEY]... [--deny-reason TEXT] [--tls-self-signed FILE]
//
// Listens on 127.0.0.1:0 unless told otherwise and prints its URL ("http://ADDRESS:PORT/") on standard
// output once it accepts connections. With --tls-self-signed it serves https with a fresh self-signed
// certificate for the listen address (an IP address entry only), written to FILE in PEM before the URL
// ("https://ADDRESS:PORT/") is printed, so that a test can trust it. With --allow, only those endpoint keys (64 hexadecimal digits)
// are served; any other key is denied with the reason (default "this relay serves listed keys only").
// It forwards each Send frame to the named key's connection as a Receive frame, dropping datagrams
// for keys that are not connected or whose queue holds 8 MiB. Ends at the end of standard input.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "transport/core/crypto/ed25519.h"
#include "transport/core/crypto/system_random.h"
#include "transport/core/p2p/keys.h"
#include "transport/core/p2p/relay_protocol.h"
#include "transport/core/p2p/relay_stream.h"
#include "transport/core/p2p/socket_address.h"

namespace p2p = tovanik::transport::p2p;
namespace relay = tovanik::transport::p2p::relay;
using asio::ip::tcp;

namespace {

// The limit is compared before a frame is added, so a queue may pass it by one frame: at exactly
// 8388608 waiting bytes the next frame is still taken, at 8388609 it is dropped.
constexpr std::size_t kMaxQueued = 8u << 20;

// One connection, shared by its reader (serve), its writer and, once authenticated, the server's
// table. Other clients' readers push into the queue and never wait for this socket, so a slow
// receiver costs its own datagrams and does not stall the senders. There is no lock because one
// thread runs the whole io_context.
struct Client {
  explicit Client(tcp::socket s) : stream(std::move(s)), signal(stream.socket().get_executor()) {
    signal.expires_at(asio::steady_timer::time_point::max());
  }
  p2p::RelayStream stream;
  asio::steady_timer signal;
  std::deque<std::vector<std::uint8_t>> queue;
  // Bytes counted by push and taken off by writer; the writer's own keep-alives are queued without
  // being counted.
  std::size_t queued = 0;
  // Set by serve when it stops reading; the writer then sends what is still queued before it ends.
  bool closing = false;

  void push(std::vector<std::uint8_t> frame) {
    if (queued > kMaxQueued) return;
    queued += frame.size();
    queue.push_back(std::move(frame));
    // Wakes a writer that is waiting. If it is in the middle of a write there is nothing to
    // cancel, and it finds the frame when it next looks at the queue.
    signal.cancel();
  }
};

struct Server {
  // Empty means that each key that proves itself is served.
  std::set<p2p::PublicKey> allowed;
  std::string deny_reason = "this relay serves listed keys only";
  std::shared_ptr<p2p::TlsCredentials> tls;  // none: plain http
  // By the key's bytes: decoding a key as a curve point costs far more than forwarding a datagram.
  std::map<std::array<std::uint8_t, 32>, std::shared_ptr<Client>> clients;
};

// The one coroutine that writes to the stream after authentication, so frames from several senders
// cannot interleave. It alternates between waiting for the queue and sending batches, and closes
// the stream when it leaves the loop.
asio::awaitable<void> writer(std::shared_ptr<Client> client) {
  // The batch owns the bytes that `buffers` points to, so it must stay unchanged until the write
  // has completed. Frames pushed meanwhile go to the queue.
  std::vector<std::vector<std::uint8_t>> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    if (client->queue.empty()) {
      if (client->closing) break;
      client->signal.expires_after(std::chrono::seconds(5));
      std::error_code ec;
      // The wait ends with an error when push or the end of serve cancels it, and without one when
      // five seconds have passed with nothing to send.
      co_await client->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A newer connection with the same key may have closed this stream during the wait.
      if (!client->stream.is_open()) co_return;
      // The queue is looked at again because a frame can arrive between the timer's expiry and
      // this line; real traffic makes a keep-alive needless.
      if (!ec && client->queue.empty()) client->queue.push_back(relay::encode_frame(relay::FrameType::KeepAlive, {}));
      continue;
    }
    batch.clear();
    buffers.clear();
    // Up to 64 frames go out in one gathered write: 100 waiting frames take two writes, of 64 and
    // 36.
    while (!client->queue.empty() && batch.size() < 64) {
      // The minimum stops the unsigned count from wrapping below zero when an uncounted keep-alive
      // is taken out.
      client->queued -= std::min(client->queued, client->queue.front().size());
      batch.push_back(std::move(client->queue.front()));
      client->queue.pop_front();
    }
    for (auto& f : batch) buffers.emplace_back(asio::buffer(f));
    if (co_await client->stream.write(buffers)) break;
  }
  std::error_code ignored;
  client->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  client->stream.close();
}

// Runs one connection from handshake to end: optional TLS, the HTTP upgrade, a challenge, one Auth
// frame, then forwarding. Until a key is accepted this coroutine writes to the stream itself;
// afterwards everything goes through push, because the writer owns the sending side.
asio::awaitable<void> serve(Server& server, tcp::socket socket) {
  auto client = std::make_shared<Client>(std::move(socket));
  std::error_code ec;
  if (server.tls && !(co_await client->stream.handshake_server(server.tls)).empty()) co_return;
  std::string head;
  const std::size_t head_size = co_await client->stream.read_head(head, relay::kMaxHttpHead, ec);
  if (ec) co_return;
  // read_head may have read past the end of the head, so just the first head_size bytes are
  // judged.
  if (!relay::is_upgrade_request(std::string_view(head).substr(0, head_size))) {
    static constexpr std::string_view kBad = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    co_await client->stream.write(asio::buffer(kBad));
    co_return;
  }
  // Fresh for each connection, so a signature recorded on another connection does not verify here.
  std::array<std::uint8_t, relay::kChallengeSize> challenge{};
  tovanik::transport::crypto::fill_random(challenge);
  // The upgrade response and the challenge leave in one write, which spares the client a separate
  // wait for the second.
  std::vector<std::uint8_t> hello(relay::kUpgradeResponse.begin(), relay::kUpgradeResponse.end());
  const auto challenge_frame = relay::encode_frame(relay::FrameType::Challenge, challenge);
  hello.insert(hello.end(), challenge_frame.begin(), challenge_frame.end());
  if (co_await client->stream.write(asio::buffer(hello))) co_return;

  relay::FrameDecoder decoder;
  // Bytes that came in behind the HTTP head already belong to the frame stream; without this they
  // would be lost and the decoder would start in the wrong place.
  if (head.size() > head_size) {
    decoder.feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()) + head_size,
                                               head.size() - head_size));
  }
  std::optional<p2p::PublicKey> key;
  std::vector<std::uint8_t> buf(64 * 1024);
  bool writer_started = false;
  for (;;) {
    // Takes out each complete frame before reading again, since one read can bring several frames
    // or a part of one.
    while (auto frame = decoder.next()) {
      if (!key) {
        if (frame->type != relay::FrameType::Auth) goto done;
        // The payload is the 32 key bytes followed by the 64 signature bytes.
        auto claimed = p2p::PublicKey::from_bytes(std::span<const std::uint8_t>(frame->payload.data(), 32));
        const std::span<const std::uint8_t, 64> signature(frame->payload.data() + 32, 64);
        if (!claimed || !tovanik::transport::crypto::ed25519_verify(claimed->bytes(), relay::auth_message(challenge),
                                                                   signature)) {
          goto done;
        }
        // Checked after the signature, so the reason for a denial goes just to a client that holds
        // the key it names.
        if (!server.allowed.empty() && !server.allowed.count(*claimed)) {
          const auto denied = relay::encode_frame(
              relay::FrameType::Denied,
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(server.deny_reason.data()),
                                            server.deny_reason.size()));
          // Written directly, as no writer runs yet for this connection.
          co_await client->stream.write(asio::buffer(denied));
          goto done;
        }
        key = *claimed;
        // The newest connection for a key wins. The old client is closed here and its table entry
        // is replaced below.
        if (auto old = server.clients.find(key->bytes()); old != server.clients.end()) {
          old->second->stream.close();
        }
        server.clients[key->bytes()] = client;
        // Queued before the writer starts and before any other coroutine can run, so Accepted is
        // the first frame the client gets, ahead of forwarded datagrams.
        client->push(relay::encode_frame(relay::FrameType::Accepted, {}));
        if (!writer_started) {
          writer_started = true;
          asio::co_spawn(client->stream.socket().get_executor(), writer(client), asio::detached);
        }
        continue;
      }
      if (frame->type == relay::FrameType::Send) {
        std::array<std::uint8_t, 32> to{};
        // A Send payload opens with the destination key. For one of 1232 bytes, 32 name the
        // receiver and the other 1200 are the datagram.
        std::copy_n(frame->payload.begin(), 32, to.begin());
        auto it = server.clients.find(to);
        if (it == server.clients.end()) {
          // Tells the sender which key is missing; the datagram itself is dropped.
          client->push(relay::encode_frame(relay::FrameType::NotHere, to));
          continue;
        }
        // The destination is replaced by the sender's proven key, so a client cannot send under
        // another key.
        it->second->push(relay::encode_frame(relay::FrameType::Receive, key->bytes(),
                                             std::span<const std::uint8_t>(frame->payload).subspan(32)));
      } else if (frame->type != relay::FrameType::KeepAlive) {
        goto done;
      }
    }
    {
      const std::size_t n = co_await client->stream.read_some(asio::buffer(buf), ec);
      if (ec) break;
      // A true result means the decoder refused the bytes, which ends the connection.
      if (decoder.feed(std::span<const std::uint8_t>(buf.data(), n))) break;
    }
  }
done:
  if (key) {
    auto it = server.clients.find(key->bytes());
    // After a reconnect the entry belongs to the newer client; comparing pointers keeps the old
    // connection from removing it.
    if (it != server.clients.end() && it->second == client) server.clients.erase(it);
  }
  client->closing = true;
  client->signal.cancel();
  // A started writer closes the stream itself after draining the queue; closing here as well would
  // cut off those frames.
  if (!writer_started) client->stream.close();
}

asio::awaitable<void> accept_loop(Server& server, tcp::acceptor& acceptor) {
  for (;;) {
    std::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open()) co_return;
      // A failed accept does not end the server; only a closed acceptor does.
      continue;
    }
    // Small frames go out at once instead of being held back by Nagle's algorithm. A failure here
    // is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serve(server, std::move(socket)), asio::detached);
  }
}

// A fresh ECDSA P-256 key and a certificate signed by itself for one IP address, valid for a day.
std::expected<std::pair<std::string, std::string>, std::string> self_signed(const asio::ip::address& address) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  std::string problem;
  auto check = [&](int rc, const char* what) {
    // Keeps the first failure, so later calls that fail as a consequence do not hide the cause.
    if (rc < 0 && problem.empty()) problem = std::string(what) + ": " + gnutls_strerror(rc);
    return rc >= 0;
  };
  std::pair<std::string, std::string> pems;
  if (check(gnutls_x509_privkey_init(&key), "key") &&
      check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
            "key") &&
      check(gnutls_x509_crt_init(&crt), "certificate")) {
    const std::time_t now = std::time(nullptr);
    std::array<std::uint8_t, 16> serial{};
    tovanik::transport::crypto::fill_random(serial);
    // Clears the top bit so that the serial number is a positive integer in DER.
    serial[0] &= 0x7f;
    const std::string name = "tovanik test relay";
    // The alternative name takes the raw address in network order, 4 or 16 bytes, not its text.
    std::vector<unsigned char> ip;
    if (address.is_v4()) {
      auto b = address.to_v4().to_bytes();
      ip.assign(b.begin(), b.end());
    } else {
      auto b = address.to_v6().to_bytes();
      ip.assign(b.begin(), b.end());
    }
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    check(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "serial");
    // Starting an hour back tolerates a verifier whose clock is somewhat behind.
    check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(), name.size()), "name");
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip.data(), ip.size(), GNUTLS_FSAN_SET),
          "address");
    check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints");
    check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
    check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "key purpose");
    check(gnutls_x509_crt_set_key(crt, key), "public key");
    // Signing comes last because the signature covers all the fields set above.
    check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "signing");
    gnutls_datum_t out{};
    if (problem.empty() && check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export")) {
      pems.first.assign(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
    }
    if (problem.empty() && check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out), "export")) {
      pems.second.assign(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
    }
  }
  if (crt) gnutls_x509_crt_deinit(crt);
  if (key) gnutls_x509_privkey_deinit(key);
  if (!problem.empty()) return std::unexpected(problem);
  return pems;
}

asio::awaitable<void> watch_stdin(asio::io_context& io) {
  // Works on a duplicate, so destroying the descriptor leaves the process's own standard input
  // open.
  asio::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
  std::array<char, 256> buf{};
  for (;;) {
    std::error_code ec;
    co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // Stopping makes run() return although accepts and client coroutines are still pending.
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  Server server;
  std::string listen = "127.0.0.1:0";
  std::string certificate_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last without its value falls through to the usage text.
    if ((arg == "--listen" || arg == "--allow" || arg == "--deny-reason" || arg == "--tls-self-signed") &&
        i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--listen") {
        listen = value;
      } else if (arg == "--tls-self-signed") {
        certificate_file = value;
      } else if (arg == "--deny-reason") {
        server.deny_reason = value;
      } else {
        auto key = p2p::PublicKey::parse(value);
        if (!key) {
          std::cerr << "tovanik-test-relay: --allow " << value << ": " << key.error().message << "\n";
          return 2;
        }
        server.allowed.insert(*key);
      }
    } else {
      std::cerr << "usage: tovanik-test-relay [--listen ADDRESS:PORT] [--allow KEY]... [--deny-reason TEXT] "
                   "[--tls-self-signed FILE]\n";
      return 2;
    }
  }
  auto at = p2p::parse_socket_address(listen);
  if (!at) {
    std::cerr << "tovanik-test-relay: --listen " << listen << ": " << at.error().message << "\n";
    return 2;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io);
  std::error_code ec;
  const tcp::endpoint endpoint(at->address(), at->port());
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the earlier ones succeeded, so ec holds the first error.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "tovanik-test-relay: listening on " << listen << ": " << ec.message() << "\n";
    return 1;
  }
  // With port 0 the system picks the port, so the URL must use the bound endpoint rather than the
  // argument.
  const auto local = acceptor.local_endpoint();
  if (!certificate_file.empty()) {
    auto pems = self_signed(local.address());
    std::shared_ptr<p2p::TlsCredentials> credentials;
    if (pems) {
      auto loaded = p2p::TlsCredentials::server(pems->first, pems->second);
      // A failure to load the credentials is moved into pems, so one test below reports it
      // together with generation and write errors.
      if (loaded) credentials = *loaded;
      else pems = std::unexpected(loaded.error().message);
    }
    std::ofstream out(certificate_file, std::ios::binary | std::ios::trunc);
    if (pems) out << pems->first;
    // Closing flushes the file, so the check of `out` also catches a late write error.
    out.close();
    if (!pems || !out) {
      std::cerr << "tovanik-test-relay: --tls-self-signed " << certificate_file << ": "
                << (pems ? std::string("cannot write") : pems.error()) << "\n";
      return 1;
    }
    server.tls = credentials;
  }
  // The socket is already listening, so a test may connect as soon as it reads this line; the
  // connection waits in the backlog until accept_loop runs.
  std::cout << (server.tls ? "https://" : "http://") << p2p::format_socket_address(p2p::SocketAddress(local.address(), local.port())) << "/"
            << std::endl;
  asio::co_spawn(io, accept_loop(server, acceptor), asio::detached);
  asio::co_spawn(io, watch_stdin(io), asio::detached);
  io.run();
  return 0;
}
