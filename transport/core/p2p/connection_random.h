// Random bytes for values that live with a connection: connection ids, stateless-reset tokens, the QUIC
// library's own draws (path challenges and the like) and probe transaction ids.
//
// They come from GnuTLS's generator (ChaCha per thread, seeded from the kernel and reseeded by the
// library, fork-aware), which the handshake already uses for its nonces and key shares. A dial used to
// make about ten getrandom calls of 1 to 18 bytes (both sides); this costs none after a thread's first draw.
// Long-term keys keep crypto::fill_random (the kernel's source directly).
//
// Thread safety: any thread (the generator's state is the calling thread's own).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovanik::transport::p2p {

// Fills out[0, n); aborts if the generator fails (as crypto::fill_random does): nothing sound is left to do.
void connection_random(std::uint8_t* out, std::size_t n);

}  // namespace tovanik::transport::p2p
