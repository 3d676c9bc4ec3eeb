// The metrics port's request loop. Requests are answered one at a time and
// in order; the path alone decides (the query is ignored).
#include "net/http/metrics_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/tls/stream.h"

namespace quivane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

asio::awaitable<void> RunMetricsSession(tcp::socket socket, const MetricsEndpoints& endpoints) {
  constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
  // The connection's stream and parser are those of the client port, so
  // that Beast's reads and writes over them are compiled once for both.
  ClientStream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(endpoints.requestTimeLimit);
    http::request_parser<http::string_body> parser;
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (ec) co_return;
    const http::request<http::string_body>& request = parser.get();
    const bool keepAlive = request.keep_alive();
    const bool known = request.method() == http::verb::get || request.method() == http::verb::head;
    const std::string_view path = PathOf(request.target());

    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    if (known && path == "/metrics") {
      response.set(http::field::content_type, kPrometheusTextType);
      response.body() = co_await endpoints.metrics();
    } else if (known && path == "/healthz") {
      Error unhealthy = co_await endpoints.health();
      if (unhealthy) {
        response.result(http::status::service_unavailable);
        response.body() = unhealthy.text() + "\n";
      } else {
        response.body() = "ok\n";
      }
    } else {
      response.result(http::status::not_found);
      response.body() = "404 page not found\n";
    }
    response.keep_alive(keepAlive);
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
    stream.expires_after(endpoints.requestTimeLimit);
    auto [wec, wn] = co_await http::async_write(stream, response, kUseTuple);
    if (wec || !keepAlive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace quivane::net
