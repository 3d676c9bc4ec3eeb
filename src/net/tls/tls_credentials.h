// The server's TLS certificate chain and private key, as one OpenSSL server
// context: loaded at start, and loaded anew on request (SIGHUP) without
// touching the connections that already use the old pair. Each load checks
// the certificate's validity against the clock: an expired one is refused
// (unless allowed), and one that is expired, not yet valid or about to
// expire is named in a warning in the log. Every context seals session
// tickets with the same keys, so a reload does not cost the clients their
// resumption. Owned by the server; loaded on the thread that handles
// signals, Current() from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors.h"
#include "net/tls/ticket_keys.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace quivane::net {

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct TlsPolicy {
  // A certificate that ends within this long gets a warning.
  std::chrono::seconds expiryWarning{};
  // Take an expired certificate (with a warning) instead of refusing it.
  bool allowExpired = false;
  // How long a session ticket lets a client resume, and how long a ticket
  // key seals tickets before the next one takes over.
  std::chrono::seconds ticketLifetime{};
};

class TlsCredentials {
 public:
  // Reads the PEM certificate chain (the server's certificate first) and
  // the PEM private key. Fails with the reason when a file cannot be read,
  // holds no valid PEM, the key does not match the certificate, or the
  // certificate has expired and `policy` does not allow it.
  static Result<std::shared_ptr<TlsCredentials>> Load(std::string certFile, std::string keyFile,
                                                      TlsPolicy policy);

  // Reads both files again. On success new handshakes use the new pair; on
  // a failure the old pair stays and the reason is returned.
  Error Reload();

  // Checks the certificate in use against the clock again, with the same
  // warnings as a load (an expired one is named, never refused here).
  void CheckExpiry() const;

  // When the certificate in use stops being valid.
  std::chrono::system_clock::time_point notAfter() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return notAfter_;
  }

  // The context new handshakes are made with. A connection keeps what it
  // was made with (OpenSSL counts the references of a context), so a
  // reload never changes a connection under way.
  std::shared_ptr<SSL_CTX> Current() const;

 private:
  TlsCredentials(std::string certFile, std::string keyFile, TlsPolicy policy)
      : certFile_(std::move(certFile)),
        keyFile_(std::move(keyFile)),
        policy_(policy),
        ticketKeys_(std::make_shared<TicketKeys>(policy.ticketLifetime)) {}

  const std::string certFile_;
  const std::string keyFile_;
  const TlsPolicy policy_;
  const std::shared_ptr<TicketKeys> ticketKeys_;
  mutable std::mutex mutex_;  // current_, for Current() beside a reload
  std::shared_ptr<SSL_CTX> current_;
  std::chrono::system_clock::time_point notAfter_;
};

}  // namespace quivane::net
