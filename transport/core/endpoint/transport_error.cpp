/*
 * Builds the display text from the error's kind and the strings its factory stored. Kinds with a
 * fixed text ignore both strings; Host, Bind and Loopback use the reason alone.
 */
#include "transport/core/endpoint/transport_error.h"

namespace tovanik::transport::endpoint {

std::string TransportError::message() const {
  switch (kind_) {
    case Kind::SecretKey:
      return "the secret key is not 32 bytes";
    case Kind::RelayUrl:
      return "invalid relay URL " + text_ + ": " + reason_;
    case Kind::Host:
      return "invalid host address: " + reason_;
    case Kind::ForwardTarget:
      return "invalid forward target " + text_ + ": " + reason_;
    case Kind::AlreadyForwards:
      return "the endpoint already forwards";
    case Kind::Bind:
      return "binding the endpoint failed: " + reason_;
    case Kind::Loopback:
      return "listening on loopback failed: " + reason_;
    case Kind::Closed:
      return "the endpoint is closed";
  }
  // Each kind returns inside the switch, so none of them ends here.
  return {};
}

}  // namespace tovanik::transport::endpoint
