// The HTTP session's request loop, and the backend secret's check.
#include "net/http/http_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <iterator>

#include "base/log.h"
#include "base/log_text.h"
#include "base/url.h"
#include "net/auth/auth_gate.h"

namespace quivane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kSessionTuple = asio::as_tuple(asio::use_awaitable);

// What a request without a publish route may carry in its body (none of
// them reads it): Beast's own default.
constexpr uint64_t kOtherBodyLimit = 1024 * 1024;

// What a publishing connection's buffer holds room for: a deep pipeline of
// small publishes per read.
constexpr size_t kPublishReadBuffer = 64 * 1024;

// A slot of the publish bound, for as long as a request holds it.
class PublishSlot {
 public:
  explicit PublishSlot(AuthSlots* slots) : slots_(slots) {}
  ~PublishSlot() {
    if (held_) slots_->Release();
  }
  PublishSlot(const PublishSlot&) = delete;
  PublishSlot& operator=(const PublishSlot&) = delete;
  asio::awaitable<void> Acquire() {
    if (!slots_) co_return;
    co_await slots_->Acquire();
    held_ = true;
  }

 private:
  AuthSlots* slots_;
  bool held_ = false;
};

bool IsReadEnd(const boost::system::error_code& ec) {
  // (A TLS client that leaves without closing its TLS session reads as
  // the end of the stream too: it has gone like any other.)
  return ec == http::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::connection_reset || ec == asio::error::eof;
}

// After a refusal whose request body is left unread: our side is shut, and
// what the client still sends is read and dropped for a moment, so that
// closing with unread bytes does not make our kernel answer with a reset,
// which would make the client's discard the refusal before it reads it.
asio::awaitable<void> CloseAfterRefusal(ClientStream& stream) {
  constexpr auto kLinger = std::chrono::seconds(2);
  constexpr size_t kLingerBytes = 64 * 1024 * 1024;
  beast::error_code ignored;
  stream.CloseNotify();
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLinger);
  auto sink = std::make_unique<char[]>(16 * 1024);
  size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(sink.get(), 16 * 1024), kSessionTuple);
    if (ec) break;
    drained += n;
  }
  stream.close();
}

// Whether a request that names a bearer token is one of a backend with the
// shared secret (admitted without an exchange) or refused (another token);
// nothing when it names none, and the authentication service decides.
std::optional<bool> BackendAdmitted(const HttpSessionOptions& options, const HttpRequest& request) {
  const std::string_view authorization = request[http::field::authorization];
  if (options.backendSecret.empty() || authorization.empty() ||
      !beast::iequals(TrimBlanks(authorization).substr(0, 7), "bearer ")) {
    return std::nullopt;
  }
  return PresentsSecret(authorization, options.backendSecret);
}

// The slots a batch's pipelined requests took, given back with the batch.
class ExtraSlots {
 public:
  explicit ExtraSlots(AuthSlots* slots) : slots_(slots) {}
  ~ExtraSlots() {
    for (size_t i = 0; i < held_; ++i) slots_->Release();
  }
  ExtraSlots(const ExtraSlots&) = delete;
  ExtraSlots& operator=(const ExtraSlots&) = delete;
  bool TryAcquire() {
    if (!slots_) return true;
    if (!slots_->TryAcquire()) return false;
    ++held_;
    return true;
  }

 private:
  AuthSlots* slots_;
  size_t held_ = 0;
};

// Whether the request's body ends where every reader would end it. Beast
// refuses a Content-Length beside chunked, and lengths that differ; it
// takes a Transfer-Encoding whose last coding is not chunked as no body at
// all, and what follows as the next request, where a proxy in front may
// read a body until the connection's end. So the one Transfer-Encoding
// taken is "chunked" alone (no request coding is served here).
bool FramingSound(const HttpRequest& request) {
  const auto [first, end] = request.equal_range(http::field::transfer_encoding);
  if (first == end) return true;
  return std::next(first) == end && beast::iequals(TrimBlanks(first->value()), "chunked");
}

// The publish request next in the connection's buffer, taken out of it when
// it is there whole and may be served at once, as the one before it was:
// a publish route, an allowed origin, a body within the limit, admitted
// without an exchange, and a slot free. Anything else stays in the buffer
// for the session's loop, which reads it as it reads any request.
std::optional<PublishRequest> TakeBufferedPublish(HttpConnection& connection,
                                                  const HttpSessionOptions& options,
                                                  ExtraSlots& slots) {
  const auto data = connection.buffer.data();
  if (data.size() == 0) return std::nullopt;
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(options.maxBodySize);
  beast::error_code ec;
  const size_t used = parser.put(data, ec);
  if (ec || !parser.is_done()) return std::nullopt;
  const HttpRequest& request = parser.get();
  if (!FramingSound(request)) return std::nullopt;
  Routing routing = RouteRequest(request.target());
  if (routing.outcome != RoutingOutcome::kMatched || routing.match->kind != RouteKind::kPublish) {
    return std::nullopt;
  }
  if (!options.origins.empty()) {
    const std::string_view origin = request[http::field::origin];
    if (!origin.empty() && !OriginAllowed(options.origins, origin)) return std::nullopt;
  }
  const std::optional<bool> backend = BackendAdmitted(options, request);
  if (backend ? !*backend : !options.authUrl.empty()) return std::nullopt;
  if (!slots.TryAcquire()) return std::nullopt;
  connection.buffer.consume(used);
  return PublishRequest{std::move(*routing.match), parser.release()};
}

}  // namespace

bool PresentsSecret(std::string_view authorization, std::string_view secret) {
  constexpr std::string_view kScheme = "bearer ";
  authorization = TrimBlanks(authorization);
  if (secret.empty() || authorization.size() < kScheme.size() ||
      !beast::iequals(authorization.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  const std::string_view presented = TrimBlanks(authorization.substr(kScheme.size()));
  // Digests of equal length, compared without an early exit: the time
  // taken says nothing of the secret, its length included.
  unsigned char expected[SHA256_DIGEST_LENGTH];
  unsigned char given[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), expected);
  SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), given);
  return CRYPTO_memcmp(expected, given, sizeof(expected)) == 0;
}

bool OriginAllowed(const std::vector<std::string>& allowed, std::string_view origin) {
  origin = TrimBlanks(origin);
  return std::any_of(allowed.begin(), allowed.end(),
                     [origin](const std::string& one) { return beast::iequals(one, origin); });
}

asio::awaitable<void> RunHttpSession(tcp::socket socket, const HttpSessionOptions& options,
                                     const EndpointHandler& endpoints,
                                     const RequestHandler& requests, AddressTicket ticket) {
  HttpConnection connection{options.tls ? ClientStream(std::move(socket), ClientStream::Tls{})
                                        : ClientStream(std::move(socket)),
                            {},
                            {},
                            {},
                            {}};
  connection.stream.ticket = std::move(ticket);
  // A connection waiting for its address's turn (made only then).
  std::optional<asio::steady_timer> turnWait;
  // A request half read, or waiting for the authentication service, ends
  // with the server instead of holding it up until its time limit.
  std::optional<ConnectionEntry> entry;
  entry.emplace(options.connections, [&connection, &turnWait](bool) {
    connection.stream.close();
    if (turnWait) turnWait->cancel();
  });
  if (options.admission) {
    // An address that connects faster than its handshakes may begin waits
    // its turn; one whose turn is too far off is let go at once.
    const auto turn = options.admission->HandshakeTurn(connection.stream.ticket);
    if (!turn) {
      if (options.metrics) options.metrics->connectionsRefusedHandshakes.Increment();
      if (MayLogRefusal(options.refusalLog, options.metrics)) {
        boost::system::error_code ignored;
        Logf("http: closing connection from {}: its address begins handshakes faster than it may",
             OwnText(connection.stream.socket().remote_endpoint(ignored).address().to_string()));
      }
      connection.stream.close();
      co_return;
    }
    if (*turn > std::chrono::steady_clock::now()) {
      if (options.metrics) options.metrics->handshakesDelayed.Increment();
      turnWait.emplace(connection.stream.get_executor());
      turnWait->expires_at(*turn);
      co_await turnWait->async_wait(kSessionTuple);
      if (!connection.stream.socket().is_open()) co_return;  // closed by a shutdown
    }
  }
  if (options.tls) {
    connection.stream.expires_after(options.requestTimeLimit);
    auto handshake = connection.stream.Handshake(*options.tls);
    const boost::system::error_code ec = co_await std::move(handshake);
    if (ec) {
      // Not TLS (plain HTTP, a scanner), or a client that refused our
      // certificate: there is nobody to answer in a language both speak.
      connection.stream.close();
      co_return;
    }
  }
  // A publishing connection's batch, kept from one to the next.
  std::vector<PublishRequest> batch;
  for (;;) {
    connection.request = {};
    connection.stream.expires_after(options.requestTimeLimit);
    http::request_parser<http::string_body> parser;
    // The limit depends on the route, known once the header is in.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(connection.stream, connection.buffer, parser,
                                                    kSessionTuple);
    if (ec) {
      if (!connection.stream.socket().is_open()) co_return;  // closed by a shutdown
      if (!IsReadEnd(ec)) {
        HttpRequest unparsed;
        std::string text = "400 Bad Request";
        co_await WritePlainError(connection.stream, unparsed, http::status::bad_request,
                                 std::move(text), false);
      }
      co_return;
    }
    if (!FramingSound(parser.get())) {
      // (Its body, wherever it ends, is not read.)
      std::string text = "400 Bad Request";
      co_await WritePlainError(connection.stream, parser.get(), http::status::bad_request,
                               std::move(text), false);
      co_await CloseAfterRefusal(connection.stream);
      co_return;
    }
    connection.deadline = std::chrono::steady_clock::now() + options.requestTimeLimit;
    Routing routing = RouteRequest(parser.get().target());
    const bool publish = routing.outcome == RoutingOutcome::kMatched &&
                         routing.match->kind == RouteKind::kPublish && requests;
    if (!publish) {
      // Every other request is read whole first, as it always was.
      const boost::optional<uint64_t> length = parser.content_length();
      if (length && *length > kOtherBodyLimit) {
        std::string text = "400 Bad Request";
        co_await WritePlainError(connection.stream, parser.get(), http::status::bad_request,
                                 std::move(text), false);
        co_return;
      }
      parser.body_limit(kOtherBodyLimit);
      if (!parser.is_done()) {
        auto [bodyEc, bodyN] =
            co_await http::async_read(connection.stream, connection.buffer, parser, kSessionTuple);
        if (bodyEc) {
          if (!connection.stream.socket().is_open() || IsReadEnd(bodyEc)) co_return;
          std::string text = "400 Bad Request";
          co_await WritePlainError(connection.stream, parser.get(), http::status::bad_request,
                                   std::move(text), false);
          co_return;
        }
      }
    }
    const bool keepAlive = parser.get().keep_alive();
    switch (routing.outcome) {
      case RoutingOutcome::kBadRequest: {
        std::string text = "400 Bad Request";
        co_await WritePlainError(connection.stream, parser.get(), http::status::bad_request,
                                 std::move(text), false);
        co_return;
      }
      case RoutingOutcome::kNotFound: {
        std::string text = "404 page not found";
        co_await WritePlainError(connection.stream, parser.get(), http::status::not_found,
                                 std::move(text), keepAlive);
        if (!keepAlive) co_return;
        continue;
      }
      case RoutingOutcome::kRedirect: {
        http::response<http::empty_body> response{http::status::moved_permanently,
                                                  parser.get().version()};
        response.set(http::field::location, routing.location);
        response.keep_alive(keepAlive && parser.is_done());
        response.prepare_payload();
        auto [wec, wn] = co_await http::async_write(connection.stream, response, kSessionTuple);
        if (wec || !keepAlive || !parser.is_done()) co_return;
        continue;
      }
      case RoutingOutcome::kMatched:
        break;
    }
    if (!options.origins.empty()) {
      // A browser's request from a page of another site (a browser always
      // names the page's origin; other clients need not).
      const std::string_view origin = parser.get()[http::field::origin];
      if (!origin.empty() && !OriginAllowed(options.origins, origin)) {
        connection.stream.expires_at(connection.deadline);
        const RouteKind kind = routing.match->kind;
        if (kind != RouteKind::kSend && kind != RouteKind::kReceive) {
          // Not an upgrade: a plain refusal (a publish request's body unread).
          co_await WritePlainError(connection.stream, parser.get(), http::status::forbidden,
                                   "origin not allowed", false);
          if (!parser.is_done()) co_await CloseAfterRefusal(connection.stream);
          co_return;
        }
        if (options.metrics) options.metrics->CountUpgradeRefused(403);
        if (MayLogRefusal(options.refusalLog, options.metrics)) {
          Logf("websocket upgrade error: websocket: request origin {} not allowed",
               ClientValue(origin));
        }
        co_await WriteUpgradeRefusal(connection, parser.get(), http::status::forbidden);
        co_return;
      }
    }
    if (publish) {
      // Refused from its header, before its body is read: the body is
      // never read, so the connection cannot go on.
      const boost::optional<uint64_t> length = parser.content_length();
      if (length && *length > options.maxBodySize) {
        if (options.metrics) options.metrics->CountMessageTooLarge();
        std::string text = fmt::format("message of {} bytes exceeds the limit of {} bytes", *length,
                                       options.maxBodySize);
        co_await WritePlainError(connection.stream, parser.get(), http::status::payload_too_large,
                                 std::move(text), false);
        co_await CloseAfterRefusal(connection.stream);
        co_return;
      }
    }
    // A backend that presents the shared secret is admitted at once; one
    // that presents another bearer token is refused, so that guessing the
    // secret never falls through to the authentication service.
    AuthDecision decision{true, 200, {}};
    if (const std::optional<bool> backend = BackendAdmitted(options, parser.get())) {
      if (!*backend) decision = AuthDecision{false, 401, "unauthorized"};
    } else {
      auto gate = Authenticate(options.authUrl, routing.rawQuery, options.authLimits,
                               options.authSlots, options.metrics);
      decision = co_await std::move(gate);
    }
    if (!decision.admitted) {
      connection.stream.expires_at(connection.deadline);
      // (A publish request's body is unread: the connection cannot go on.)
      const bool goOn = keepAlive && parser.is_done();
      co_await WritePlainError(connection.stream, parser.get(),
                               static_cast<http::status>(decision.status), decision.text, goOn);
      if (!goOn) {
        if (!parser.is_done()) co_await CloseAfterRefusal(connection.stream);
        co_return;
      }
      continue;
    }
    connection.rawQuery = std::move(routing.rawQuery);
    if (publish) {
      PublishSlot slot(options.publishSlots);
      co_await slot.Acquire();
      if (!connection.stream.socket().is_open()) co_return;  // closed by a shutdown
      // Room for the body among what publishers hold, before it is read: its
      // length, or the largest a chunked one may reach.
      ByteBudget::Room room(options.publisherBudget);
      if (options.publisherBudget) {
        const boost::optional<uint64_t> length = parser.content_length();
        auto take =
            room.Take(length ? *length : options.maxBodySize, connection.stream.get_executor());
        if (!co_await std::move(take)) co_return;  // the server ends
        if (room.waited() && options.metrics) options.metrics->publisherPausesMemory.Increment();
        if (!connection.stream.socket().is_open()) co_return;
      }
      connection.stream.expires_at(connection.deadline);
      if (!parser.is_done()) {
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [cec, cn] =
              co_await asio::async_write(connection.stream, asio::buffer(kContinue), kSessionTuple);
          if (cec) co_return;
        }
        // A chunked body is held to the limit as it comes.
        parser.body_limit(options.maxBodySize);
        auto [bodyEc, bodyN] =
            co_await http::async_read(connection.stream, connection.buffer, parser, kSessionTuple);
        if (bodyEc == http::error::body_limit) {
          if (options.metrics) options.metrics->CountMessageTooLarge();
          std::string text =
              fmt::format("message exceeds the limit of {} bytes", options.maxBodySize);
          co_await WritePlainError(connection.stream, parser.get(), http::status::payload_too_large,
                                   std::move(text), false);
          co_await CloseAfterRefusal(connection.stream);
          co_return;
        }
        if (bodyEc) {
          if (!connection.stream.socket().is_open() || IsReadEnd(bodyEc)) co_return;
          std::string text = "400 Bad Request";
          co_await WritePlainError(connection.stream, parser.get(), http::status::bad_request,
                                   std::move(text), false);
          co_return;
        }
      }
      // A publishing connection reads in large pieces (Beast's read grows
      // from 512 bytes only as the buffer fills), so that the requests
      // pipelined behind this one come in whole and make one batch.
      connection.buffer.reserve(kPublishReadBuffer);
      batch.clear();
      batch.push_back(PublishRequest{std::move(*routing.match), parser.release()});
      // The requests pipelined behind it that came with it go in the same
      // batch: one trip to the publisher and one write for all of them.
      ExtraSlots extraSlots(options.publishSlots);
      while (batch.back().request.keep_alive() && batch.size() < options.maxPipelined) {
        std::optional<PublishRequest> next = TakeBufferedPublish(connection, options, extraSlots);
        if (!next) break;
        if (options.publisherBudget) {
          auto take = room.Take(next->request.body().size(), connection.stream.get_executor());
          if (!co_await std::move(take)) co_return;  // the server ends
        }
        batch.push_back(std::move(*next));
      }
      const bool goOn = co_await requests(batch, connection);
      if (!goOn || !connection.stream.socket().is_open()) co_return;
      continue;
    }
    connection.request = parser.release();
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
