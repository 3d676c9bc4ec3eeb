/*
 * Builds a small certificate authority in memory and writes it, and the server certificates it
 * signs, as PEM files. The constructor makes the authority's key and self-signed certificate once
 * and keeps them in State. WriteServerPair then makes a fresh key on each call and signs its
 * certificate with the stored authority key. Both kinds of certificate go through NewCert, and a
 * failed Check there or in the file writing throws.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

namespace quivane::testing {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context gives OpenSSL both certificates, because values such as "hash" and "keyid" are
// computed from them. X509_add_ext stores a copy, so the extension made here is freed afterwards.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (and
// named after `issuer`; none: self-signed).
Cert NewCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
             std::chrono::hours notBefore, std::chrono::hours notAfter, bool authority) {
  // One counter for the whole process, so no two certificates share an issuer and serial number.
  static long serial = 1;
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // The offset is in seconds from now: -24 hours becomes -86400, a start one day ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore.count() * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter.count() * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be filled in before the
  // issuer name is copied from it.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (authority) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // Copies the issuer's subject key identifier, which exists because the authority branch adds
    // one.
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field above. X509_sign returns the
  // signature's size, hence the test for more than zero.
  Check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

void WriteWith(const std::string& path, const std::function<bool(FILE*)>& write) {
  FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "fopen");
  // The result is kept until the file is closed, since Check may throw.
  const bool ok = write(file);
  std::fclose(file);
  Check(ok, "PEM write");
}

}  // namespace

struct TestPki::State {
  Key key;
  Cert cert;
};

TestPki::TestPki(const std::string& name) : state_(std::make_unique<State>()) {
  state_->key = NewKey();
  state_->cert = NewCert(state_->key.get(), name, nullptr, nullptr, -std::chrono::hours(24),
                         std::chrono::hours(24 * 3650), true);
}

TestPki::~TestPki() = default;

void TestPki::WriteAuthority(const std::string& path) const {
  WriteWith(path, [&](FILE* file) { return PEM_write_X509(file, state_->cert.get()) == 1; });
}

void TestPki::WriteServerPair(const std::string& certPath, const std::string& keyPath,
                              const Leaf& leaf) const {
  Key key = NewKey();
  Cert cert = NewCert(key.get(), leaf.commonName, state_->cert.get(), state_->key.get(),
                      leaf.notBefore, leaf.notAfter, false);
  WriteWith(certPath, [&](FILE* file) {
    // The server's own certificate must come first: a chain file is read from the leaf towards the
    // authority.
    return PEM_write_X509(file, cert.get()) == 1 &&
           (!leaf.withChain || PEM_write_X509(file, state_->cert.get()) == 1);
  });
  WriteWith(keyPath, [&](FILE* file) {
    return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

}  // namespace quivane::testing
