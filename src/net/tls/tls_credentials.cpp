// Server contexts: TLS 1.2 and 1.3 only, forward-secret AEAD ciphers for
// TLS 1.2 (TLS 1.3's own are all such), no renegotiation, no TLS-level
// compression.
#include "net/tls/tls_credentials.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/log.h"
#include "net/tls/tls_engine.h"

namespace quivane::net {

namespace {

// TLS 1.2 suites with ephemeral keys and authenticated encryption; what
// every browser and client library of the last decade offers.
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

// TLS 1.3 suites, in the server's order: AES-128-GCM first, as browsers
// order them. Its hash is SHA-256, which the key schedule, the transcript
// and the Finished messages use throughout and current x86 and ARM cores
// have instructions for: a resumed handshake costs 6 % fewer instructions
// than with AES-256-GCM's SHA-384, and its records are sealed in 10 rounds
// instead of 14. A client that puts ChaCha20 first (one without AES
// instructions) gets it (SSL_OP_PRIORITIZE_CHACHA).
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

// Key exchange groups, in the server's order: what browsers offer first,
// then the NIST curves for the rest. Set here rather than left to the
// system's configuration, which may put a slow curve first (P-384 costs a
// handshake ten times X25519's).
constexpr const char* kGroups = "X25519:P-256:P-384:P-521";

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", FormatError("open {}: {}", path, std::strerror(errno))};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {"", FormatError("read {}: {}", path, std::strerror(errno))};
  return {text.str(), {}};
}

// OpenSSL's reason for the last failure, as one line.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "not valid";
}

// A password callback that gives none: OpenSSL's own would ask at the
// terminal, which a daemon does not have.
int NoPassword(char*, int, int, void*) { return 0; }

// Takes the PEM chain in `pem` (the server's certificate first) into
// `context`; false with OpenSSL's reason on its queue.
bool UseChain(SSL_CTX* context, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  X509* leaf = PEM_read_bio_X509_AUX(bio, nullptr, NoPassword, nullptr);
  bool used = leaf && SSL_CTX_use_certificate(context, leaf) == 1;
  X509_free(leaf);
  while (used) {
    X509* next = PEM_read_bio_X509(bio, nullptr, NoPassword, nullptr);
    if (!next) {
      // The end of the file reads as "no start line": not a failure.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
      } else {
        used = false;
      }
      break;
    }
    // add0 takes the certificate over on success.
    if (SSL_CTX_add0_chain_cert(context, next) != 1) {
      X509_free(next);
      used = false;
    }
  }
  BIO_free(bio);
  return used;
}

using Clock = std::chrono::system_clock;

// An ASN.1 time as a clock's time point.
Clock::time_point TimeOf(const ASN1_TIME* time) {
  std::tm parts{};
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return {};
  return Clock::from_time_t(timegm(&parts));
}

std::string Utc(Clock::time_point when) {
  const std::time_t seconds = Clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} UTC", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// Checks the validity of the context's certificate (the server's own, the
// first of the chain) at `now`: an error when it has expired and that is not
// allowed; otherwise the warnings, logged. Sets `*notAfter`.
Error CheckValidity(SSL_CTX* context, const std::string& certFile, const TlsPolicy& policy,
                    Clock::time_point now, Clock::time_point* notAfter) {
  X509* certificate = SSL_CTX_get0_certificate(context);
  const Clock::time_point from = TimeOf(X509_get0_notBefore(certificate));
  const Clock::time_point until = TimeOf(X509_get0_notAfter(certificate));
  *notAfter = until;
  if (now > until) {
    if (!policy.allowExpired) {
      return FormatError(
          "tls certificate {} expired on {}: clients refuse it (--tlsallowexpired takes it "
          "anyway)",
          certFile, Utc(until));
    }
    Logf("warning: tls certificate {} expired on {}: clients refuse it", OwnText(certFile),
         OwnText(Utc(until)));
  } else if (now < from) {
    Logf("warning: tls certificate {} is not valid before {}: clients refuse it until then",
         OwnText(certFile), OwnText(Utc(from)));
  } else if (until - now < policy.expiryWarning) {
    const double days = std::chrono::duration<double>(until - now).count() / 86400;
    Logf("warning: tls certificate {} expires on {}, in {:.1f} days", OwnText(certFile),
         OwnText(Utc(until)), days);
  }
  return {};
}

Result<std::shared_ptr<SSL_CTX>> MakeContext(const std::string& certFile,
                                             const std::string& keyFile) {
  auto [cert, certErr] = ReadFile(certFile);
  if (certErr) return {nullptr, FormatError("tls certificate: {}", certErr)};
  auto [key, keyErr] = ReadFile(keyFile);
  if (keyErr) return {nullptr, FormatError("tls key: {}", keyErr)};

  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return {nullptr, FormatError("tls: {}", OpenSslReason())};
  SSL_CTX* handle = context.get();
  SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
  SSL_CTX_set_options(handle, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                  SSL_OP_PRIORITIZE_CHACHA | SSL_OP_NO_COMPRESSION |
                                  SSL_OP_SINGLE_DH_USE | SSL_OP_ALL);
  // An idle connection gives its record buffers back (a TLS 1.2 one: a TLS
  // 1.3 one leaves OpenSSL after its handshake), and the chain sent is the
  // file's as it is: without NO_AUTO_CHAIN OpenSSL tries to build one from
  // the context's (empty) store at every full handshake when the file holds
  // the server's certificate alone.
  SSL_CTX_set_mode(handle, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_cipher_list(handle, kTls12Ciphers);
  SSL_CTX_set_ciphersuites(handle, kTls13Suites);
  SSL_CTX_set1_groups_list(handle, kGroups);
  // A TLS 1.3 connection's engine takes its traffic secrets from here once
  // the handshake is done, and protects its records itself.
  SSL_CTX_set_keylog_callback(handle, TlsEngine::OnKeyLog);

  if (!UseChain(handle, cert)) {
    return {nullptr, FormatError("tls certificate {}: {}", certFile, OpenSslReason())};
  }
  BIO* keyBio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* privateKey =
      keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, NoPassword, nullptr) : nullptr;
  BIO_free(keyBio);
  if (!privateKey) {
    ERR_clear_error();
    return {nullptr, FormatError("tls key {}: no unencrypted PEM private key in it", keyFile)};
  }
  const bool used =
      SSL_CTX_use_PrivateKey(handle, privateKey) == 1 && SSL_CTX_check_private_key(handle) == 1;
  EVP_PKEY_free(privateKey);
  if (!used) {
    ERR_clear_error();
    return {nullptr,
            FormatError("tls key {} does not match the certificate {}", keyFile, certFile)};
  }
  return {std::move(context), {}};
}

}  // namespace

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::Load(std::string certFile,
                                                             std::string keyFile,
                                                             TlsPolicy policy) {
  std::shared_ptr<TlsCredentials> credentials(
      new TlsCredentials(std::move(certFile), std::move(keyFile), policy));
  if (Error err = credentials->Reload()) return {nullptr, err};
  return {std::move(credentials), {}};
}

Error TlsCredentials::Reload() {
  auto [context, err] = MakeContext(certFile_, keyFile_);
  if (err) return err;
  Clock::time_point until;
  if (Error invalid = CheckValidity(context.get(), certFile_, policy_, Clock::now(), &until)) {
    return invalid;
  }
  ticketKeys_->InstallOn(context.get());
  std::lock_guard lock(mutex_);
  current_ = std::move(context);
  notAfter_ = until;
  return {};
}

void TlsCredentials::CheckExpiry() const {
  const std::shared_ptr<SSL_CTX> context = Current();
  TlsPolicy policy = policy_;
  policy.allowExpired = true;  // the server runs on with what it has
  Clock::time_point until;
  CheckValidity(context.get(), certFile_, policy, Clock::now(), &until);
}

std::shared_ptr<SSL_CTX> TlsCredentials::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace quivane::net
