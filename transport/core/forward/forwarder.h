// Forwarder: the host side of one generation. Accepts incoming connections that offer the ALPN
// "tovanik/forward/1", admits each by its peer's key (admission.h) and pipes every bidirectional stream
// an admitted peer opens to a fresh TCP connection to the forward target.
//
// Contract
// - `spawn` runs the accept loop detached on a strand of the executor; it, every connection task and
//   every stream task end when the generation token is cancelled (each task runs on its own strand).
// - A connection that opens no stream within `first_stream` of its admission is closed with code 3;
//   from its first stream on no time limit applies.
// - A stream whose TCP connect fails (or is overtaken by the generation's end) is reset and stopped
//   with code 1; the connection serves on.
// - Refusals close the connection with code 1 or 4 and their reasons before it is entered.
// Nothing is reported: what the peer sees (codes, resets) is the whole signalling.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string_view>

#include "common/async/cancellation.h"
#include "transport/core/forward/admission.h"
#include "transport/core/p2p/endpoint.h"

namespace tovanik::transport::forward {

inline constexpr std::string_view kAlpn = "tovanik/forward/1";

struct Forwarder {
  asio::ip::tcp::endpoint target;
  std::shared_ptr<p2p::Endpoint> endpoint;
  common::async::CancellationToken generation;
  std::shared_ptr<AdmissionCell> admission;
  std::chrono::milliseconds first_stream{10'000};

  // The accept loop; must run on a strand of `runtime`, where it spawns its tasks (each on a strand).
  asio::awaitable<void> run(asio::any_io_executor runtime);
};

void spawn(asio::any_io_executor executor, Forwarder forwarder);

}  // namespace tovanik::transport::forward
