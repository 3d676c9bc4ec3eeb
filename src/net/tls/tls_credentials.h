// The server's TLS certificate chain and private key, as one OpenSSL server
// context: loaded at start, and loaded anew on request (SIGHUP) without
// touching the connections that already use the old pair. Owned by the
// server; I/O thread only.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "base/errors.h"

namespace quivane::net {

class TlsCredentials {
 public:
  // Reads the PEM certificate chain (the server's certificate first) and
  // the PEM private key. Fails with the reason when a file cannot be read,
  // holds no valid PEM, or the key does not match the certificate.
  static Result<std::shared_ptr<TlsCredentials>> Load(std::string certFile, std::string keyFile);

  // Reads both files again. On success new handshakes use the new pair; on
  // a failure the old pair stays and the reason is returned.
  Error Reload();

  // The context new handshakes are made with. A connection keeps what it
  // was made with (OpenSSL counts the references of a context), so a
  // reload never changes a connection under way.
  const std::shared_ptr<boost::asio::ssl::context>& Current() const { return current_; }

 private:
  TlsCredentials(std::string certFile, std::string keyFile)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

  const std::string certFile_;
  const std::string keyFile_;
  std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace quivane::net
