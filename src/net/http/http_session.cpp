// The HTTP session's request loop.
#include "net/http/http_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "net/auth/auth_gate.h"

namespace quivane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

asio::awaitable<void> RunHttpSession(tcp::socket socket, const HttpSessionOptions& options,
                                     const EndpointHandler& endpoints) {
  constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
  HttpConnection connection{options.tls ? ClientStream(std::move(socket), *options.tls->Current())
                                        : ClientStream(std::move(socket)),
                            {},
                            {},
                            {},
                            {}};
  // A request half read, or waiting for the authentication service, ends
  // with the server instead of holding it up until its time limit.
  std::optional<ConnectionEntry> entry;
  entry.emplace(options.connections, [&connection](bool) { connection.stream.close(); });
  if (TlsStream* tls = connection.stream.tls()) {
    connection.stream.expires_after(options.requestTimeLimit);
    auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, kUseTuple);
    if (ec) {
      // Not TLS (plain HTTP, a scanner), or a client that refused our
      // certificate: there is nobody to answer in a language both speak.
      connection.stream.close();
      co_return;
    }
  }
  for (;;) {
    connection.request = {};
    connection.stream.expires_after(options.requestTimeLimit);
    http::request_parser<http::string_body> parser;
    auto [ec, n] =
        co_await http::async_read(connection.stream, connection.buffer, parser, kUseTuple);
    if (ec) {
      if (!connection.stream.socket().is_open()) co_return;  // closed by a shutdown
      // (A TLS client that leaves without closing its TLS session reads as
      // a truncated stream: it has gone like any other.)
      if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
          ec != asio::error::connection_reset && ec != asio::error::eof &&
          ec != asio::ssl::error::stream_truncated) {
        HttpRequest unparsed;
        std::string text = "400 Bad Request";
        co_await WritePlainError(connection.stream, unparsed, http::status::bad_request,
                                 std::move(text), false);
      }
      co_return;
    }
    connection.request = parser.release();
    connection.deadline = std::chrono::steady_clock::now() + options.requestTimeLimit;
    const bool keepAlive = connection.request.keep_alive();
    Routing routing = RouteRequest(connection.request.target());
    switch (routing.outcome) {
      case RoutingOutcome::kBadRequest: {
        std::string text = "400 Bad Request";
        co_await WritePlainError(connection.stream, connection.request, http::status::bad_request,
                                 std::move(text), false);
        co_return;
      }
      case RoutingOutcome::kNotFound: {
        std::string text = "404 page not found";
        co_await WritePlainError(connection.stream, connection.request, http::status::not_found,
                                 std::move(text), keepAlive);
        if (!keepAlive) co_return;
        continue;
      }
      case RoutingOutcome::kRedirect: {
        http::response<http::empty_body> response{http::status::moved_permanently,
                                                  connection.request.version()};
        response.set(http::field::location, routing.location);
        response.keep_alive(keepAlive);
        response.prepare_payload();
        auto [wec, wn] = co_await http::async_write(connection.stream, response, kUseTuple);
        if (wec || !keepAlive) co_return;
        continue;
      }
      case RoutingOutcome::kMatched:
        break;
    }
    auto gate = Authenticate(options.authUrl, routing.rawQuery, options.authLimits,
                             options.authSlots, options.metrics);
    AuthDecision decision = co_await std::move(gate);
    if (!decision.admitted) {
      connection.stream.expires_at(connection.deadline);
      co_await WritePlainError(connection.stream, connection.request,
                               static_cast<http::status>(decision.status), decision.text,
                               keepAlive);
      if (!keepAlive) co_return;
      continue;
    }
    connection.rawQuery = std::move(routing.rawQuery);
    // The endpoint goes on as a task of its own, and this session's frame
    // (its parser, the moved-from stream) is freed: a connection that stays
    // open for hours should not carry what only its request needed.
    if (!connection.stream.socket().is_open()) co_return;  // closed by a shutdown
    entry.reset();                                         // the endpoint's session takes over
    endpoints(std::move(*routing.match), std::move(connection));
    co_return;
  }
}

}  // namespace quivane::net
