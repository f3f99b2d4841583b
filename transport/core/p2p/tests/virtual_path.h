// Two QuicConnections over a simulated path with a fixed one-way delay, in virtual time: what each side
// sends arrives `one_way` later; `step` runs whatever is due next (a datagram's arrival, then a timer).
// As the endpoint does, a side writes right after it received. The server is made from the first
// datagram that reaches it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transport/core/p2p/quic_connection.h"

namespace tovanik::transport::p2p::testing {

using Datagram = std::vector<std::uint8_t>;

// One side's events: the datagrams it sent since the last `post`, how many in all and when the last left.
struct VirtualSide : QuicConnection::Events {
  std::vector<Datagram> out;
  std::size_t sent = 0;
  Timestamp last_sent = 0;
  const Timestamp* now = nullptr;
  void send_datagram(std::span<const std::uint8_t> datagram) override {
    out.emplace_back(datagram.begin(), datagram.end());
    ++sent;
    last_sent = *now;
  }
  void on_connection_id(std::span<const std::uint8_t>, bool) override {}
  void on_change() override {}
};

struct VirtualPath {
  Timestamp now;
  Timestamp one_way;
  VirtualSide client_side, server_side;
  std::unique_ptr<QuicConnection> client, server;
  std::multimap<Timestamp, std::pair<bool, Datagram>> path;  // by arrival; true: to the server
  QuicConfig server_config;
  std::string error;

  // A client with a fresh key dialling a server with another; the client's first flight is on the path.
  VirtualPath(Timestamp start, Timestamp delay) : now(start), one_way(delay) {
    client_side.now = server_side.now = &now;
    const auto client_key = SecretKey::generate();
    const auto server_key = SecretKey::generate();
    QuicConfig client_config{false, *TlsIdentity::create(client_key), server_key.public_key(), {"test/1"}, {}};
    server_config = QuicConfig{true, *TlsIdentity::create(server_key), std::nullopt, {"test/1"}, {}};
    auto made = QuicConnection::client(std::move(client_config), &client_side, now);
    if (!made) {
      error = "client: " + made.error().message;
      return;
    }
    client = std::move(*made);
    client->flush(now);
    post();
  }

  // Puts what both sides sent on the path.
  void post() {
    for (auto& d : client_side.out) path.emplace(now + one_way, std::make_pair(true, std::move(d)));
    for (auto& d : server_side.out) path.emplace(now + one_way, std::make_pair(false, std::move(d)));
    client_side.out.clear();
    server_side.out.clear();
  }

  // When something is due next: UINT64_MAX when nothing is (a due time may lie in the past).
  Timestamp next() const {
    Timestamp t = client->expiry();
    if (server) t = std::min(t, server->expiry());
    if (!path.empty()) t = std::min(t, path.begin()->first);
    return t;
  }

  // Runs what is due at `next()`, moving the clock there; false with `error` set when the server
  // refused the client's first datagram.
  bool step_due() {
    now = std::max(now, next());
    if (!path.empty() && path.begin()->first <= now) {
      auto [to_server, datagram] = std::move(path.begin()->second);
      path.erase(path.begin());
      if (to_server && !server) {
        auto accepted = QuicConnection::server(server_config, &server_side, datagram, now);
        if (!accepted) {
          error = "server: " + accepted.error().message;
          return false;
        }
        server = std::move(*accepted);
      }
      QuicConnection& to = to_server ? *server : *client;
      to.receive(datagram, now);
      to.flush(now);
    } else if (client->expiry() <= now) {
      client->on_expiry(now);
    } else {
      server->on_expiry(now);
    }
    return true;
  }
};

}  // namespace tovanik::transport::p2p::testing
