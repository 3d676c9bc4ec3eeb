/*
 * Turns an HTTP request that has already been read into a WebSocket connection, or answers it with
 * a plain-text error. Upgrade checks the headers, configures the stream, lets Beast answer the
 * handshake under the connection's deadline and lifts that deadline on success; ReadWholeMessage
 * can then collect messages. Failures come back as values, while the outcome of writing an error
 * response is dropped. Closing and releasing act on the TCP socket beneath the WebSocket layer, so
 * they send no close frame.
 */
#include "server/http_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <optional>

namespace quivane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Whether a comma-separated header lists `token` (ASCII case ignored).
bool HeaderHasToken(const HttpRequest& request, http::field field, std::string_view token) {
  // Beast keeps fields of the same name together, so stepping on from the first match also covers
  // a header sent on several lines.
  for (auto it = request.find(field); it != request.end() && it->name() == field; ++it) {
    std::string_view value = it->value();
    size_t start = 0;
    // Inclusive, so a trailing comma yields one last empty item before start passes the end. In
    // "keep-alive, Upgrade" the comma is at 10, so the second item starts at 11 and is trimmed to
    // "Upgrade".
    while (start <= value.size()) {
      size_t end = value.find(',', start);
      if (end == std::string_view::npos) end = value.size();
      std::string_view item = value.substr(start, end - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (beast::iequals(item, token)) return true;
      start = end + 1;
    }
  }
  return false;
}

// The status goes to the client; the reason goes only into the Error that Upgrade returns.
struct Refusal {
  http::status status;
  std::string reason;
};

// The checks of the WebSocket layer, in its order.
std::optional<Refusal> CheckUpgradeRequest(const HttpRequest& request) {
  constexpr const char* kNotWebSocket = "the client is not using the websocket protocol: ";
  if (!HeaderHasToken(request, http::field::connection, "upgrade")) {
    return Refusal{http::status::bad_request,
                   std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header"};
  }
  if (!HeaderHasToken(request, http::field::upgrade, "websocket")) {
    return Refusal{http::status::bad_request,
                   std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header"};
  }
  // Reached only with both tokens present: a POST without them has already been refused with 400,
  // not 405.
  if (request.method() != http::verb::get) {
    return Refusal{http::status::method_not_allowed,
                   std::string(kNotWebSocket) + "request method is not GET"};
  }
  if (!HeaderHasToken(request, http::field::sec_websocket_version, "13")) {
    return Refusal{http::status::bad_request,
                   "unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  // An absent field reads as an empty view, so the test below covers missing and blank alike.
  std::string_view key = request[http::field::sec_websocket_key];
  if (key.find_first_not_of(" \t") == std::string_view::npos) {
    return Refusal{http::status::bad_request,
                   "not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"};
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> WritePlainError(beast::tcp_stream& stream, const HttpRequest& request,
                                      http::status status, std::string text, bool keepAlive) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(text) + "\n";
  response.keep_alive(keepAlive);
  // Derives Content-Length from the body, so it must follow the body's assignment.
  response.prepare_payload();
  co_await http::async_write(stream, response, kUseTuple);
}

asio::awaitable<Error> Upgrade(HttpConnection& connection, WebSocket& ws) {
  if (std::optional<Refusal> refusal = CheckUpgradeRequest(connection.request)) {
    http::response<http::string_body> response{refusal->status, connection.request.version()};
    response.set("Sec-Websocket-Version", "13");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::string(http::obsolete_reason(refusal->status)) +
                      "\nWebsocket connection failed\n";
    response.keep_alive(false);
    response.prepare_payload();
    auto& stream = beast::get_lowest_layer(ws);
    // Bounds the write, so a client that does not read cannot hold this coroutine past the
    // deadline.
    stream.expires_at(connection.deadline);
    co_await http::async_write(stream, response, kUseTuple);
    co_return Error("websocket: " + refusal->reason);
  }
  // Tested after the header checks, so a bad request with extra bytes still gets its HTTP answer.
  if (connection.buffer.size() > 0) {
    // Frames that arrived with the handshake cannot be handed to the
    // WebSocket layer; the connection is closed without an answer.
    CloseAbruptly(ws);
    co_return Error("websocket: client sent data before handshake is complete");
  }
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.erase(http::field::server); }));
  // Switches off the WebSocket layer's own handshake and idle timers and its pings, leaving the
  // TCP stream's expiry as the handshake's only limit.
  ws.set_option(websocket::stream_base::timeout{
      websocket::stream_base::none(), websocket::stream_base::none(), false});
  // A message is read whole, however long it is.
  ws.read_message_max(0);
  beast::get_lowest_layer(ws).expires_at(connection.deadline);
  auto [ec] = co_await ws.async_accept(connection.request, kUseTuple);
  if (ec) {
    CloseAbruptly(ws);
    co_return Error("websocket: " + ec.message());
  }
  // An upgraded connection has no time limit.
  beast::get_lowest_layer(ws).expires_never();
  co_return Error();
}

asio::awaitable<ReadOutcome> ReadWholeMessage(WebSocket& ws, beast::flat_buffer& payload) {
  ReadOutcome outcome;
  // Read frame by frame, so a failure can tell a message that had begun from
  // a connection that ended between messages.
  for (;;) {
    // Appends at most 65536 bytes per call, so a message of 150000 bytes takes at least three
    // reads, all gathered in payload.
    auto [ec, n] = co_await ws.async_read_some(payload, 64 * 1024, kUseTuple);
    if (ec) {
      outcome.ec = ec;
      // A failed read may still have appended bytes, hence the size test. It relies on payload
      // being empty at the call: leftover bytes would count as a begun message.
      outcome.begun = outcome.begun || payload.size() > 0;
      co_return outcome;
    }
    outcome.begun = true;
    if (ws.is_message_done()) co_return outcome;
  }
}

void CloseAbruptly(WebSocket& ws) { CloseAbruptly(beast::get_lowest_layer(ws).socket()); }

// Errors are ignored because the peer may already be gone or the socket closed, so a second call
// does no harm.
void CloseAbruptly(asio::ip::tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Leaves ws without its connection: the caller owns the socket from here on, and ws can no longer
// read or write.
asio::ip::tcp::socket ReleaseSocket(WebSocket& ws) {
  return beast::get_lowest_layer(ws).release_socket();
}

}  // namespace quivane::server
