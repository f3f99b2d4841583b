#include "transport/core/p2p/tls_identity.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <span>

namespace tovanik::transport::p2p {
namespace {

std::string gnutls_reason(const char* what, int rc) { return std::string(what) + ": " + gnutls_strerror(rc); }

// One DER element: its tag and contents, and what follows it.
struct Element {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> contents;
  std::span<const std::uint8_t> rest;
};

// Definite lengths only, single-byte tags only (all an X.509 certificate's outer fields have).
std::optional<Element> read_element(std::span<const std::uint8_t> in) {
  if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return std::nullopt;
  std::size_t length = in[1];
  std::size_t at = 2;
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 3 || in.size() < 2 + bytes) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | in[2 + i];
    at += bytes;
  }
  if (in.size() - at < length) return std::nullopt;
  return Element{in[0], in.subspan(at, length), in.subspan(at + length)};
}

// The Ed25519 key of a certificate whose subjectPublicKeyInfo has the one encoding RFC 8410 gives it
// (algorithm 1.3.101.112 without parameters, a 32-byte key), found by walking the certificate's fields
// in order, the way any parser reaches them. Nothing for any other shape: the caller then asks the
// library's full parser.
std::optional<std::span<const std::uint8_t>> ed25519_key_of(std::span<const std::uint8_t> der) {
  constexpr std::uint8_t kSpkiHead[] = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  auto certificate = read_element(der);
  if (!certificate || certificate->tag != 0x30 || !certificate->rest.empty()) return std::nullopt;
  auto field = read_element(certificate->contents);  // tbsCertificate
  if (!field || field->tag != 0x30) return std::nullopt;
  std::span<const std::uint8_t> tbs = field->contents;
  // [0] version (optional), serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo.
  constexpr std::uint8_t kTags[] = {0x02, 0x30, 0x30, 0x30, 0x30, 0x30};
  auto next = read_element(tbs);
  if (next && next->tag == 0xa0) next = read_element(next->rest);
  for (std::size_t i = 0; i < std::size(kTags); ++i) {
    if (!next || next->tag != kTags[i]) return std::nullopt;
    if (i + 1 < std::size(kTags)) next = read_element(next->rest);
  }
  const auto spki = next->contents;
  if (spki.size() != sizeof kSpkiHead + PublicKey::kSize ||
      !std::equal(std::begin(kSpkiHead), std::end(kSpkiHead), spki.begin())) {
    return std::nullopt;
  }
  return spki.subspan(sizeof kSpkiHead);
}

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

std::optional<PublicKey> certificate_key(std::span<const std::uint8_t> der) {
  // The certificates this layer makes take the short road; the library's parser (which builds a whole
  // ASN.1 tree, a few hundred allocations per certificate) reads any other.
  if (auto key = ed25519_key_of(der)) return PublicKey::from_bytes(*key);
  gnutls_pubkey_t pubkey = nullptr;
  if (gnutls_pubkey_init(&pubkey) < 0) return std::nullopt;
  std::optional<PublicKey> out;
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  const gnutls_datum_t raw{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  if (gnutls_pubkey_import_x509_raw(pubkey, &raw, GNUTLS_X509_FMT_DER, 0) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(pubkey, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_pubkey_export_ecc_raw2(pubkey, &curve, &x, nullptr, 0) >= 0) {
    if (curve == GNUTLS_ECC_CURVE_ED25519) out = PublicKey::from_bytes(std::span<const std::uint8_t>(x.data, x.size));
    gnutls_free(x.data);
  }
  gnutls_pubkey_deinit(pubkey);
  return out;
}

std::optional<PublicKey> peer_certificate_key(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) return std::nullopt;
  return certificate_key(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
}

}  // namespace tovanik::transport::p2p
