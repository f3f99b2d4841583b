// How to reach a peer: its endpoint id plus the relay URLs and direct socket addresses at which it
// may be reached. Both sets are kept sorted, so the order in which they were given is not kept.
#pragma once

#include <set>

#include "transport/core/p2p/keys.h"
#include "transport/core/p2p/relay_url.h"
#include "transport/core/p2p/socket_address.h"

namespace tovanik::transport::p2p {

struct PeerAddress {
  PublicKey id;
  std::set<RelayUrl> relay_urls;
  std::set<SocketAddress> direct_addresses;
};

}  // namespace tovanik::transport::p2p
