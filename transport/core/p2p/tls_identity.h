// The TLS identity of an endpoint: a self-signed X.509 certificate over its Ed25519 key, in GnuTLS
// certificate credentials shared by every connection of the endpoint. Peers are checked by key,
// not by certificate chain: the dialler accepts only the key it dialled, the acceptor records any
// Ed25519 key as the remote id. The credentials are immutable after construction and may be used
// by many sessions at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <gnutls/gnutls.h>

#include "transport/core/p2p/keys.h"

namespace tovanik::transport::p2p {

class TlsIdentity {
 public:
  static std::expected<std::shared_ptr<TlsIdentity>, std::string> create(const SecretKey& key);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// The Ed25519 key of a DER-encoded X.509 certificate; nothing when it has none or is not one.
std::optional<PublicKey> certificate_key(std::span<const std::uint8_t> der);

// The Ed25519 key of the peer's certificate in an ongoing handshake; nothing when the peer sent no
// certificate or its key is not Ed25519.
std::optional<PublicKey> peer_certificate_key(gnutls_session_t session);

}  // namespace tovanik::transport::p2p
