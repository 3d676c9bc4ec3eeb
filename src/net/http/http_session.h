// An HTTP session: reads one request at a time from a new connection (with
// time limits before an upgrade), routes it, asks the authentication gate
// about matched routes, and hands an admitted request, with its connection,
// to the endpoint handler, which then owns both. I/O thread only; owns the
// connection until the hand-over.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/connection_registry.h"
#include "net/auth/auth_gate.h"
#include "net/http/http_connection.h"
#include "net/http/router.h"
#include "net/tls/tls_credentials.h"

namespace quivane::net {

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct HttpSessionOptions {
  // Empty: every matched request is admitted without an exchange.
  std::string authUrl;
  // Until a connection becomes a WebSocket, reading the request and writing
  // the answer must each finish within this time.
  std::chrono::nanoseconds requestTimeLimit{};
  // Bounds the authentication exchanges in flight; none: no bound.
  AuthSlots* authSlots = nullptr;
  AuthLimits authLimits;
  // Null: metrics off. Outlives the sessions (the server owns it).
  Metrics* metrics = nullptr;
  // The server's open connections: a session is among them until its
  // hand-over, and a shutdown closes it at once (nothing of ours waits to be
  // written yet). Null: none. Outlives the sessions.
  ConnectionRegistry* connections = nullptr;
  // Null: plain connections. Otherwise every connection makes a TLS
  // handshake with the current pair first (within requestTimeLimit), and
  // one that fails it, a plain HTTP request among them, is closed without
  // an answer. Outlives the sessions.
  const TlsCredentials* tls = nullptr;
};

// Takes an admitted request: the route it matched and its connection.
using EndpointHandler = std::function<void(RouteMatch match, HttpConnection connection)>;

// Serves `socket` (after the TLS handshake, with `options.tls`) until it closes or its request is
// handed to `endpoints`. `options` and `endpoints` must outlive the returned task.
boost::asio::awaitable<void> RunHttpSession(boost::asio::ip::tcp::socket socket,
                                            const HttpSessionOptions& options,
                                            const EndpointHandler& endpoints);

}  // namespace quivane::net
