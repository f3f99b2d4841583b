#include "transport/core/p2p/connection_random.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdlib>

namespace tovanik::transport::p2p {

void connection_random(std::uint8_t* out, std::size_t n) {
  // GNUTLS_RND_RANDOM: unpredictable and fit to stay secret (the level GnuTLS draws session secrets at);
  // a stateless-reset token must not be guessable by anyone who has seen the connection id.
  if (n != 0 && gnutls_rnd(GNUTLS_RND_RANDOM, out, n) != 0) std::abort();
}

}  // namespace tovanik::transport::p2p
