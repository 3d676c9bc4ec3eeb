// The server's TLS certificate chain and private key, as one OpenSSL server
// context: loaded at start, and loaded anew on request (SIGHUP) without
// touching the connections that already use the old pair. Each load checks
// the certificate's validity against the clock: an expired one is refused
// (unless allowed), and one that is expired, not yet valid or about to
// expire is named in a warning in the log. Owned by the server; I/O thread
// only.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <mutex>
#include <memory>
#include <string>

#include "base/errors.h"

namespace quivane::net {

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct TlsPolicy {
  // A certificate that ends within this long gets a warning.
  std::chrono::seconds expiryWarning{};
  // Take an expired certificate (with a warning) instead of refusing it.
  bool allowExpired = false;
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

  // When the certificate in use stops being valid.
  std::chrono::system_clock::time_point notAfter() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return notAfter_;
  }

  // The context new handshakes are made with. A connection keeps what it
  // was made with (OpenSSL counts the references of a context), so a
  // reload never changes a connection under way. Any I/O thread: each
  // takes it once per connection, while a reload may replace it.
  std::shared_ptr<boost::asio::ssl::context> Current() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return current_;
  }

 private:
  TlsCredentials(std::string certFile, std::string keyFile, TlsPolicy policy)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)), policy_(policy) {}

  const std::string certFile_;
  const std::string keyFile_;
  const TlsPolicy policy_;
  // Guarded by mutex_: read once per handshake, written by a reload.
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> current_;
  std::chrono::system_clock::time_point notAfter_;
};

}  // namespace quivane::net
