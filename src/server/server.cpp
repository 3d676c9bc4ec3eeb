// The server record, its listener and connection handler, and Serve. The
// connection handler reads one request at a time (15-second limits before an
// upgrade), routes it, asks the authentication gate about matched routes, and
// hands admitted requests to their endpoint, which then owns the connection.
#include "server/server.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "server/auth_middleware.h"
#include "server/http_connection.h"
#include "server/router.h"
#include "server/spawn.h"
#include "utils/log.h"

namespace quivane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const Error errInvalidAuthUrl("invalid authUrl");

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Whether `set` (the registrations under one type) holds `subscriber`.
// Everything in the set has the set's type, so comparing channels alone is
// the same as comparing registrations, and spares a string comparison per
// entry: tens of thousands of subscribers register one by one.
bool ContainsChannel(const std::vector<Subscriber>& set, const Subscriber& subscriber) {
  return std::any_of(set.begin(), set.end(),
                     [&](const Subscriber& s) { return s.c == subscriber.c; });
}

// A request target as an HTTP request may carry it: an absolute URI (a scheme
// and a colon), an absolute path, or "*"; no control characters; and, when
// there is an authority, one that is well formed.
bool IsValidRequestUri(std::string_view url) {
  if (url == "*") return true;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (!url.empty() && url[0] == '/') return true;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (unsigned char c : scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return true;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    if (!after.empty()) port = after.substr(1);
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  for (unsigned char c : port) {
    if (!std::isdigit(c)) return false;
  }
  for (unsigned char c : host) {
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  return true;
}

}  // namespace

Server::Server(asio::io_context& io, Duration interval, std::string authUrl, bool isPersistent,
               uint64_t ttl, std::string queueName)
    : io_(io),
      serverInterval_(interval),
      authUrl_(std::move(authUrl)),
      isPersistent_(isPersistent),
      ttl_(ttl),
      queueName_(std::move(queueName)),
      inbox_(io.get_executor()) {
  if (!isPersistent_) inbox_.SetTaker(&idleDispatcher_);
}

Result<std::shared_ptr<Server>> Server::NewServer(asio::io_context& io, Duration interval,
                                                  const std::string& authUrl, bool isPersistent,
                                                  uint64_t ttl, const std::string& queueName) {
  if (!authUrl.empty() && !IsValidRequestUri(authUrl)) return {nullptr, errInvalidAuthUrl};
  std::shared_ptr<Server> server(
      new Server(io, interval, authUrl, isPersistent, ttl, queueName));
  SpawnLogged(io, server->Start(), "dispatcher");
  return {server, {}};
}

Result<uint16_t> Server::Listen(const std::string& address, uint64_t port) {
  std::string where = fmt::format("{}:{}", address, port);
  if (port > 65535) return {0, Errorf("listen tcp: address {}: invalid port", where)};
  beast::error_code ec;
  auto acceptor = std::make_unique<tcp::acceptor>(io_);
  tcp::endpoint endpoint(asio::ip::make_address(address, ec), static_cast<uint16_t>(port));
  if (ec) return {0, Errorf("listen tcp {}: {}", where, ec.message())};
  if (acceptor->open(endpoint.protocol(), ec); ec) {
    return {0, Errorf("listen tcp {}: socket: {}", where, ec.message())};
  }
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor->bind(endpoint, ec); ec) {
    return {0, Errorf("listen tcp {}: bind: {}", where, ec.message())};
  }
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return {0, Errorf("listen tcp {}: listen: {}", where, ec.message())};
  }
  uint16_t bound = acceptor->local_endpoint().port();
  acceptor_ = std::move(acceptor);
  SpawnLogged(io_, Accept(), "listener");
  return {bound, {}};
}

void Server::StopListening() {
  if (acceptor_) {
    beast::error_code ignored;
    acceptor_->close(ignored);
  }
}

asio::awaitable<void> Server::Accept() {
  auto self = shared_from_this();
  asio::steady_timer backoff(io_);
  std::chrono::milliseconds delay{0};
  while (acceptor_ && acceptor_->is_open()) {
    auto [ec, socket] = co_await acceptor_->async_accept(kUseTuple);
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: wait a little instead of spinning.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      Logf("http: Accept error: {}; retrying in {}ms", ec.message(), delay.count());
      backoff.expires_after(delay);
      co_await backoff.async_wait(kUseTuple);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    SpawnLogged(io_, ServeConnection(std::move(socket)), "connection");
  }
}

asio::awaitable<void> Server::ServeConnection(tcp::socket socket) {
  auto self = shared_from_this();
  HttpConnection connection{beast::tcp_stream(std::move(socket)), {}, {}, {}, {}};
  for (;;) {
    connection.request = {};
    connection.stream.expires_after(kHttpTimeLimit);
    http::request_parser<http::string_body> parser;
    auto [ec, n] = co_await http::async_read(connection.stream, connection.buffer, parser, kUseTuple);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
          ec != asio::error::connection_reset && ec != asio::error::eof) {
        HttpRequest unparsed;
        std::string text = "400 Bad Request";
        co_await WritePlainError(connection.stream, unparsed, http::status::bad_request,
                                 std::move(text), false);
      }
      co_return;
    }
    connection.request = parser.release();
    connection.deadline = std::chrono::steady_clock::now() + kHttpTimeLimit;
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
    AuthDecision decision = co_await Authenticate(authUrl_, routing.rawQuery);
    if (!decision.admitted) {
      connection.stream.expires_at(connection.deadline);
      co_await WritePlainError(connection.stream, connection.request,
                               static_cast<http::status>(decision.status), decision.text,
                               keepAlive);
      if (!keepAlive) co_return;
      continue;
    }
    connection.rawQuery = std::move(routing.rawQuery);
    // The endpoint goes on as a task of its own, and this handler's frame
    // (its parser, the moved-from stream) is freed: a connection that stays
    // open for hours should not carry what only its request needed.
    if (routing.match->kind == RouteKind::kSend) {
      SpawnLogged(io_, sendMessage(std::move(connection), std::move(*routing.match->messageType)),
                  "publisher");
    } else {
      SpawnLogged(io_, receiveMessage(std::move(connection), std::move(routing.match->messageType)),
                  "subscriber");
    }
    co_return;
  }
}

asio::awaitable<void> Server::Start() {
  auto self = shared_from_this();
  if (isPersistent_) co_await SetUpQueue();
  for (;;) {
    std::optional<DispatcherItem> item = co_await inbox_.Receive();
    if (!item) co_return;  // only when the server is torn down
    if (auto* registration = std::get_if<Registration>(&*item)) {
      const Subscriber& subscriber = registration->subscriber;
      auto& set = subscribers_[subscriber._type];
      if (subscriber._type == "all") {
        // A new subscriber of "all" replaces every earlier one.
        set.clear();
        set.push_back(subscriber);
      } else if (!ContainsChannel(set, subscriber)) {
        set.push_back(subscriber);
      }
    } else if (auto* deregistration = std::get_if<Deregistration>(&*item)) {
      const Subscriber& subscriber = deregistration->subscriber;
      if (auto it = subscribers_.find(subscriber._type); it != subscribers_.end()) {
        auto& set = it->second;
        set.erase(std::remove_if(set.begin(), set.end(),
                                 [&](const Subscriber& s) { return s.c == subscriber.c; }),
                  set.end());
      }
      subscriber.c->Close();
    } else if (isPersistent_) {
      const Event& event = std::get<Event>(*item);
      co_await StoreEvent(event);
    } else {
      const Event& event = std::get<Event>(*item);
      co_await FanOut(event);
    }
  }
}

asio::awaitable<void> Server::FanOut(const Event& event) {
  // Subscribers of "all" first, then those of the event's type. A hand-over
  // waits until that subscriber's writer takes the message; a subscriber
  // that has left has closed its channel, so the hand-over fails at once.
  // The registry cannot change meanwhile: the dispatcher takes no other
  // item until the fan-out is done.
  const std::string* types[] = {&kAllType, &event._type};
  for (const std::string* type : types) {
    const auto& set = subscribers_[*type];
    for (size_t i = 0; i < set.size(); ++i) {
      // The payload is shared, never copied. A writer with room in its
      // outbox takes it at once, without a coroutine frame or a post.
      Message data = event.data;
      if (set[i].c->TrySend(data)) continue;
      co_await set[i].c->Send(std::move(data));
    }
  }
}

bool Server::IdleDispatcher::CanTake(const DispatcherItem& item) const {
  // Only while the dispatcher waits with nothing in hand: an item it has
  // been handed but not yet handled must come first.
  if (!server_.inbox_.HasWaitingReceiver()) return false;
  const Event* event = std::get_if<Event>(&item);
  // (An event of the type "all" meets the "all" subscriber twice; the
  // dispatcher loop serves it.)
  if (!event || event->_type == kAllType) return false;
  const std::string* types[] = {&kAllType, &event->_type};
  for (const std::string* type : types) {
    auto it = server_.subscribers_.find(*type);
    if (it == server_.subscribers_.end()) continue;
    for (const Subscriber& subscriber : it->second) {
      if (!subscriber.c->CompletesNow(event->data)) return false;
    }
  }
  return true;
}

bool Server::IdleDispatcher::Take(DispatcherItem& item) {
  if (!CanTake(item)) return false;
  // The same hand-overs as FanOut, each of which now completes at once (a
  // channel closed meanwhile fails at once, as its Send would).
  const Event& event = std::get<Event>(item);
  const std::string* types[] = {&kAllType, &event._type};
  for (const std::string* type : types) {
    const auto& set = server_.subscribers_[*type];
    for (const Subscriber& subscriber : set) {
      Message data = event.data;
      subscriber.c->TrySend(data);
    }
  }
  return true;
}

Error Serve(Duration serverInterval, uint64_t port, const std::string& authUrl, bool isPersistent,
            uint64_t ttl, const std::string& queueName) {
  asio::io_context io(1);
  auto [server, err] = Server::NewServer(io, serverInterval, authUrl, isPersistent, ttl, queueName);
  if (err) return err;
  std::string address = fmt::format("0.0.0.0:{}", port);
  Logf("Starting server at {}", address);
  if (auto [bound, listenErr] = server->Listen("0.0.0.0", port); listenErr) {
    LogFatal(listenErr.text());
  }
  io.run();
  LogFatal("server stopped");
}

}  // namespace quivane::server
