// An HTTP session: reads one request at a time from a new connection (with time
// limits before an upgrade), routes it, asks the authentication gate about
// matched routes, and hands an admitted request, with its connection, to the
// endpoint handler, which then owns both; a publish request is answered within
// the session instead, with the publish requests pipelined behind it that came
// in the same reads, and the session then reads the next one. I/O thread only;
// owns the connection until the hand-over.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/address_admission.h"
#include "base/byte_budget.h"
#include "base/connection_registry.h"
#include "base/log_limiter.h"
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
  // The shared secret of backends (read from a file at start): a request
  // with "Authorization: Bearer <secret>" is admitted without asking the
  // authentication service, one with another bearer token is refused with
  // 401. Compared in constant time; never logged. Empty: none.
  std::string backendSecret;
  // The largest body a publish request may have; a larger one is refused
  // with 413 from its Content-Length, or as soon as it passes the limit.
  uint64_t maxBodySize = 0;
  // Bounds the publish requests whose bodies are being read or published,
  // in all connections together; a request beyond it waits its turn before
  // its body is read. None: no bound.
  AuthSlots* publishSlots = nullptr;
  // Publish requests of one connection answered as one batch (those in the
  // buffer behind the one read; each takes a slot of publishSlots):
  // pipelined requests cost one trip to the publisher and one write, not
  // one each.
  size_t maxPipelined = 128;
  // Connections per source address and the pace of their handshakes: a
  // connection waits for its address's turn before its handshake (and its
  // request) is read, and one whose turn is past requestTimeLimit is
  // closed. Null: none. Outlives the sessions.
  AddressAdmission* admission = nullptr;
  // Browsers' origins allowed (the Origin header, as "scheme://host[:port]",
  // ASCII case ignored); a request with another Origin is refused with 403.
  // A request without one (not a browser) is not refused. Empty: any.
  std::vector<std::string> origins;
  // Bounds the log lines of refused connections and upgrades; null: none.
  LogLimiter* refusalLog = nullptr;
  // Room for publish requests' bodies, as for WebSocket publishers'
  // messages, taken before a body is read; null: none.
  ByteBudget* publisherBudget = nullptr;
};

// Takes an admitted request: the route it matched and its connection.
using EndpointHandler = std::function<void(RouteMatch match, HttpConnection connection)>;

// A publish request admitted and read whole, with the route it matched.
struct PublishRequest {
  RouteMatch match;
  HttpRequest request;
};

// Answers admitted requests served within the session (POST /publish, their
// bodies read): the first one read, and those pipelined behind it that were
// already in the connection's buffer, whole and admitted without an
// exchange. Writes their answers on the connection, in order, and returns
// whether the connection may serve its next request.
using RequestHandler = std::function<boost::asio::awaitable<bool>(
    std::vector<PublishRequest>& requests, HttpConnection& connection)>;

// Serves `socket` (after the TLS handshake, with `options.tls`) until it closes or its request is
// handed to `endpoints`. Publish requests are answered by `requests`, in order: a request read,
// with those pipelined behind it that are already in the buffer (at most maxPipelined), as one
// batch; the connection goes on after their answers. `options`,
// `endpoints` and `requests` must outlive the returned task.
boost::asio::awaitable<void> RunHttpSession(boost::asio::ip::tcp::socket socket,
                                            const HttpSessionOptions& options,
                                            const EndpointHandler& endpoints,
                                            const RequestHandler& requests = nullptr,
                                            AddressTicket ticket = {});

// Whether `origin` (an Origin header's value) is one of `allowed`, ASCII
// case ignored. Pure; any thread.
bool OriginAllowed(const std::vector<std::string>& allowed, std::string_view origin);

// Whether `authorization` (an Authorization header) is "Bearer <secret>"
// with exactly `secret`, compared in constant time. Pure; any thread.
bool PresentsSecret(std::string_view authorization, std::string_view secret);

}  // namespace quivane::net
