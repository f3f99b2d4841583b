#include "transport/core/p2p/tls_identity.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <ctime>

namespace tovanik::transport::p2p {
namespace {

std::string gnutls_reason(const char* what, int rc) { return std::string(what) + ": " + gnutls_strerror(rc); }

}  // namespace

std::expected<std::shared_ptr<TlsIdentity>, std::string> TlsIdentity::create(const SecretKey& key) {
  std::shared_ptr<TlsIdentity> identity(new TlsIdentity());
  gnutls_privkey_t privkey = nullptr;
  gnutls_pubkey_t pubkey = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_pcert_st* pcert = nullptr;
  auto cleanup = [&] {
    if (privkey) gnutls_privkey_deinit(privkey);
    if (pubkey) gnutls_pubkey_deinit(pubkey);
    if (crt) gnutls_x509_crt_deinit(crt);
    if (pcert) {
      gnutls_pcert_deinit(pcert);
      delete pcert;
    }
  };
  auto fail = [&](const char* what, int rc) {
    cleanup();
    return std::unexpected(gnutls_reason(what, rc));
  };

  int rc = gnutls_privkey_init(&privkey);
  if (rc < 0) return fail("private key", rc);
  const auto& pub = key.public_key().bytes();
  gnutls_datum_t x{const_cast<unsigned char*>(pub.data()), static_cast<unsigned>(pub.size())};
  gnutls_datum_t k{const_cast<unsigned char*>(key.seed().data()), static_cast<unsigned>(key.seed().size())};
  rc = gnutls_privkey_import_ecc_raw(privkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rc < 0) return fail("private key", rc);
  if ((rc = gnutls_pubkey_init(&pubkey)) < 0) return fail("public key", rc);
  if ((rc = gnutls_pubkey_import_privkey(pubkey, privkey, 0, 0)) < 0) return fail("public key", rc);

  if ((rc = gnutls_x509_crt_init(&crt)) < 0) return fail("certificate", rc);
  const std::string name = key.public_key().to_string();
  const unsigned char serial[] = {1};
  const std::time_t now = std::time(nullptr);
  if ((rc = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt, now + 20L * 365 * 24 * 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                          static_cast<unsigned>(name.size()))) < 0 ||
      (rc = gnutls_x509_crt_set_pubkey(crt, pubkey)) < 0 ||
      (rc = gnutls_x509_crt_privkey_sign(crt, crt, privkey, GNUTLS_DIG_UNKNOWN, 0)) < 0) {
    return fail("certificate", rc);
  }
  pcert = new gnutls_pcert_st{};
  if ((rc = gnutls_pcert_import_x509(pcert, crt, 0)) < 0) {
    delete pcert;
    pcert = nullptr;
    return fail("certificate", rc);
  }
  if ((rc = gnutls_certificate_allocate_credentials(&identity->credentials_)) < 0) return fail("credentials", rc);
  // The credentials take over the certificate and the private key.
  if ((rc = gnutls_certificate_set_key(identity->credentials_, nullptr, 0, pcert, 1, privkey)) < 0) {
    return fail("credentials", rc);
  }
  delete pcert;  // its contents now belong to the credentials
  pcert = nullptr;
  privkey = nullptr;
  cleanup();
  return identity;
}

TlsIdentity::~TlsIdentity() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

std::optional<PublicKey> peer_certificate_key(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) return std::nullopt;
  gnutls_pubkey_t pubkey = nullptr;
  if (gnutls_pubkey_init(&pubkey) < 0) return std::nullopt;
  std::optional<PublicKey> out;
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  if (gnutls_pubkey_import_x509_raw(pubkey, &certs[0], GNUTLS_X509_FMT_DER, 0) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(pubkey, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_pubkey_export_ecc_raw2(pubkey, &curve, &x, nullptr, 0) >= 0) {
    if (curve == GNUTLS_ECC_CURVE_ED25519) out = PublicKey::from_bytes(std::span<const std::uint8_t>(x.data, x.size));
    gnutls_free(x.data);
  }
  gnutls_pubkey_deinit(pubkey);
  return out;
}

}  // namespace tovanik::transport::p2p
