/*
 * Judges whether a parsed request may become a WebSocket, sends the handshake answer or the
 * refusal, and writes plain-text errors for other requests. Upgrade is the main path:
 * CheckUpgradeRequest reads the headers through the list helpers, a refusal goes out through
 * WriteUpgradeRefusal, and a success sends one composed 101 answer on the connection's stream.
 * ReleaseStream belongs after an Upgrade that succeeded, since it moves the stream out of the
 * connection.
 */
#include "net/http/http_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include <optional>

#include "base/url.h"
#include "net/ws/deflate.h"

namespace quivane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Makes a write complete with its error code as a value, so a client that leaves midway does not
// throw through the coroutine.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Whether some item of a comma-separated header `field` (each item trimmed
// of blanks) satisfies `matches`.
template <typename Matches>
bool HeaderListHas(const HttpRequest& request, http::field field, Matches matches) {
  // A header may be repeated. Beast keeps fields of one name next to each other, so the walk from
  // the first match can stop at the first other name.
  for (auto it = request.find(field); it != request.end() && it->name() == field; ++it) {
    std::string_view value = it->value();
    size_t start = 0;
    // The bound includes the size itself, so an empty value or a trailing comma yields one empty
    // item. For "a, b" the items are "a" (start 0, end 1) and "b" (start 2, end 4); start then
    // becomes 5 and the loop ends.
    while (start <= value.size()) {
      size_t end = value.find(',', start);
      if (end == std::string_view::npos) end = value.size();
      if (matches(TrimBlanks(value.substr(start, end - start)))) return true;
      start = end + 1;
    }
  }
  return false;
}

// Whether a comma-separated header lists `token` (ASCII case ignored).
bool HeaderHasToken(const HttpRequest& request, http::field field, std::string_view token) {
  return HeaderListHas(request, field,
                       [token](std::string_view item) { return beast::iequals(item, token); });
}

// The value of "Sec-WebSocket-Accept" for a client's key: the base64 of the
// SHA-1 of the key and the protocol's fixed GUID.
std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The key is hashed as the text the client sent, not decoded from base64, so the caller trims it
  // first: a stray blank would change the digest.
  beast::detail::sha1_context context;
  beast::detail::init(context);
  beast::detail::update(context, key.data(), key.size());
  beast::detail::update(context, kGuid.data(), kGuid.size());
  char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(context, digest);
  // The 20 digest bytes need 4 * ((20 + 2) / 3) = 28 characters; the resize then keeps just what
  // encode reports as written.
  std::string accept(beast::detail::base64::encoded_size(sizeof(digest)), '\0');
  accept.resize(beast::detail::base64::encode(accept.data(), digest, sizeof(digest)));
  return accept;
}

}  // namespace

bool OffersSubprotocol(const HttpRequest& request, std::string_view protocol) {
  // Subprotocol names are compared exactly: they are tokens, not keywords.
  return HeaderListHas(request, http::field::sec_websocket_protocol,
                       [protocol](std::string_view item) { return item == protocol; });
}

// The first failing check decides the answer: a POST without the "upgrade" token gets 400, not
// 405.
std::optional<UpgradeRefusal> CheckUpgradeRequest(const HttpRequest& request) {
  constexpr const char* kNotWebSocket = "the client is not using the websocket protocol: ";
  if (!HeaderHasToken(request, http::field::connection, "upgrade")) {
    return UpgradeRefusal{
        http::status::bad_request,
        std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header"};
  }
  if (!HeaderHasToken(request, http::field::upgrade, "websocket")) {
    return UpgradeRefusal{
        http::status::bad_request,
        std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header"};
  }
  if (request.method() != http::verb::get) {
    return UpgradeRefusal{http::status::method_not_allowed,
                          std::string(kNotWebSocket) + "request method is not GET"};
  }
  if (!HeaderHasToken(request, http::field::sec_websocket_version, "13")) {
    return UpgradeRefusal{http::status::bad_request,
                          "unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  // A missing field reads as an empty value, so one test covers both absent and blank.
  std::string_view key = request[http::field::sec_websocket_key];
  if (TrimBlanks(key).empty()) {
    return UpgradeRefusal{
        http::status::bad_request,
        "not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"};
  }
  return std::nullopt;
}

// Sets no time limit of its own: the write runs under the one the stream already has. Its result
// is dropped, and a false `keepAlive` only marks the answer, so closing is left to the caller.
asio::awaitable<void> WritePlainError(ClientStream& stream, const HttpRequest& request,
                                      http::status status, std::string text, bool keepAlive) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(text) + "\n";
  response.keep_alive(keepAlive);
  // Computes Content-Length from the body, so it has to follow the body's assignment.
  response.prepare_payload();
  co_await http::async_write(stream, response, kUseTuple);
}

asio::awaitable<Error> Upgrade(HttpConnection& connection, Metrics* metrics,
                               std::string_view subprotocol, bool* compression) {
  auto& stream = connection.stream;
  if (std::optional<UpgradeRefusal> refusal = CheckUpgradeRequest(connection.request)) {
    if (metrics) metrics->CountUpgradeRefused(static_cast<unsigned>(refusal->status));
    co_await WriteUpgradeRefusal(connection, connection.request, refusal->status);
    co_return Error("websocket: " + refusal->reason);
  }
  // Past this check the buffer is empty, so ReleaseStream, which takes only the stream, leaves no
  // client bytes behind.
  if (connection.buffer.size() > 0) {
    // Frames that arrived with the handshake are refused, as a client must
    // wait for the answer before it sends any; the connection is closed
    // without an answer.
    if (metrics) metrics->CountUpgradeRefused(0);
    CloseAbruptly(stream.socket());
    co_return Error("websocket: client sent data before handshake is complete");
  }
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(TrimBlanks(connection.request[http::field::sec_websocket_key])) + "\r\n";
  if (!subprotocol.empty()) {
    answer.append("Sec-WebSocket-Protocol: ").append(subprotocol).append("\r\n");
  }
  // The flag is written only from here on, and before the answer is sent, so it means something
  // only when Upgrade succeeds. With null, the client's offers are ignored.
  if (compression) {
    *compression = false;
    // Repeated extension headers count as one list: "a" and "b" in two headers become "a, b".
    std::string offers;
    for (auto it = connection.request.find(http::field::sec_websocket_extensions);
         it != connection.request.end() && it->name() == http::field::sec_websocket_extensions;
         ++it) {
      if (!offers.empty()) offers += ", ";
      offers += it->value();
    }
    if (std::optional<std::string> accepted = ws::AnswerDeflateOffers(offers)) {
      answer.append("Sec-WebSocket-Extensions: ").append(*accepted).append("\r\n");
      *compression = true;
    }
  }
  answer.append("\r\n");
  // The deadline is an absolute time, so whatever the request spent waiting earlier leaves less
  // for this write.
  stream.expires_at(connection.deadline);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), kUseTuple);
  if (ec) {
    CloseAbruptly(stream.socket());
    co_return Error("websocket: " + ec.message());
  }
  // An upgraded connection has no time limit.
  stream.expires_never();
  co_return Error();
}

// The request is passed apart from the connection because the session may refuse while it is still
// in its parser and `connection.request` is empty.
asio::awaitable<void> WriteUpgradeRefusal(HttpConnection& connection, const HttpRequest& request,
                                          http::status status) {
  http::response<http::string_body> response{status, request.version()};
  response.set("Sec-Websocket-Version", "13");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  // For 403 the body is "Forbidden", then "Websocket connection failed", each ended by a line
  // feed.
  response.body() = std::string(http::obsolete_reason(status)) + "\nWebsocket connection failed\n";
  response.keep_alive(false);
  response.prepare_payload();
  connection.stream.expires_at(connection.deadline);
  co_await http::async_write(connection.stream, response, kUseTuple);
}

// Errors are ignored because the peer may already be gone; a failed shutdown must not keep the
// socket from being closed.
void CloseAbruptly(asio::ip::tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

UpgradedStream ReleaseStream(ClientStream& stream) { return UpgradedStream(std::move(stream)); }

}  // namespace quivane::net
