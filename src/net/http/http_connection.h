// An admitted HTTP request and the connection it came on, handed from the
// connection handler to an endpoint, which then owns both. Also the helpers
// the endpoints share: plain-text answers, and the upgrade with its refusals,
// after which the endpoints frame the connection themselves (what they read
// through net/ws/frame_reader.h, what they write through the subscriber's
// writer in pubsub/). I/O thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/metrics.h"
#include "net/tls/stream.h"

namespace quivane::net {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct HttpConnection {
  ClientStream stream;               // plain or TLS (its handshake made)
  boost::beast::flat_buffer buffer;  // bytes the client sent after the request
  HttpRequest request;
  std::string rawQuery;
  // When the request's time limit passes (from its arrival).
  std::chrono::steady_clock::time_point deadline;
  // When what the connection published is back within its publish rates
  // (messages, bytes): the publish endpoint's, kept across its requests.
  std::chrono::steady_clock::time_point rateFreeAt{};
  std::chrono::steady_clock::time_point byteRateFreeAt{};
};

// Writes a plain-text error answer: the text plus a line feed, content type
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
boost::asio::awaitable<void> WritePlainError(ClientStream& stream, const HttpRequest& request,
                                             boost::beast::http::status status, std::string text,
                                             bool keepAlive);

// Why an upgrade request is refused: the answer's status and the reason.
struct UpgradeRefusal {
  boost::beast::http::status status;
  std::string reason;
};

// The checks of the WebSocket layer, in its order, on a parsed request;
// nothing when the request may be upgraded. Pure; any thread.
std::optional<UpgradeRefusal> CheckUpgradeRequest(const HttpRequest& request);

// Whether the request's Sec-WebSocket-Protocol lists `protocol` (exactly:
// subprotocol names are case-sensitive). Pure; any thread.
bool OffersSubprotocol(const HttpRequest& request, std::string_view protocol);

// Checks the request in the WebSocket layer's order and upgrades it: the
// "101 Switching Protocols" answer with the accept key, and with
// `subprotocol`, when given, as the one chosen; with `compression` (not
// null), the answer to the client's offer of compression, if it made one
// the server accepts, and `*compression` then tells whether it did; no
// other header. On
// a refusal before the connection is taken over, the answer goes out (status,
// its reason, "Websocket connection failed", Sec-Websocket-Version: 13) and
// the error describes why; later failures just close the connection. After
// a success the stream has no time limit; take it over with
// ReleaseStream. `metrics`, when given, counts the refusals by status.
boost::asio::awaitable<Error> Upgrade(HttpConnection& connection, Metrics* metrics = nullptr,
                                      std::string_view subprotocol = {},
                                      bool* compression = nullptr);

// The answer to a request that cannot be upgraded: `status`, its reason and
// "Websocket connection failed" on two lines, Sec-Websocket-Version: 13,
// and the connection not kept. Within the request's deadline.
boost::asio::awaitable<void> WriteUpgradeRefusal(HttpConnection& connection,
                                                 const HttpRequest& request,
                                                 boost::beast::http::status status);

// Closes the network connection at once, without a close message.
void CloseAbruptly(boost::asio::ip::tcp::socket& socket);

// Takes the connection out of the stream, for the endpoints' own framing.
UpgradedStream ReleaseStream(ClientStream& stream);

}  // namespace quivane::net
