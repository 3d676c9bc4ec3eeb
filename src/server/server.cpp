// The server's wiring and Serve.
#include "server/server.h"

#include <boost/asio/co_spawn.hpp>

#include "base/log.h"
#include "base/spawn.h"
#include "base/url.h"
#include "pubsub/dispatcher.h"
#include "pubsub/persistent_delivery.h"
#include "pubsub/publisher_session.h"
#include "pubsub/subscriber_session.h"
#include "server/http/listener.h"

namespace quivane::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const Error errInvalidAuthUrl("invalid authUrl");

namespace {

// The sessions' tasks hold the server, whose parts they use, until they
// end.
asio::awaitable<void> RunPublisher(std::shared_ptr<Server> keepAlive,
                                   std::unique_ptr<pubsub::PublisherSession> session) {
  co_await session->Run();
}

asio::awaitable<void> RunSubscriber(std::shared_ptr<Server> keepAlive,
                                    std::shared_ptr<pubsub::SubscriberSession> session) {
  co_await session->Run();
}

asio::awaitable<void> RunHttp(std::shared_ptr<Server> keepAlive, tcp::socket socket,
                              const HttpSessionOptions& options, const EndpointHandler& endpoints) {
  co_await RunHttpSession(std::move(socket), options, endpoints);
}

asio::awaitable<void> RunMetrics(std::shared_ptr<Server> keepAlive, tcp::socket socket,
                                 const MetricsEndpoints& endpoints) {
  co_await RunMetricsSession(std::move(socket), endpoints);
}

}  // namespace

Server::Server(asio::io_context& io, ServerOptions options)
    : io_(io),
      options_(std::move(options)),
      metrics_(options_.metricsAddr.empty() ? nullptr : std::make_unique<Metrics>()),
      httpOptions_{options_.authUrl, options_.requestTimeLimit, metrics_.get()},
      sessionOptions_{options_.interval,
                      pubsub::WriterLimits{options_.maxOutboxMessages, options_.maxOutboxBytes,
                                           options_.writeTimeLimit},
                      metrics_.get()},
      endpoints_([this](RouteMatch match, HttpConnection connection) {
        StartEndpoint(std::move(match), std::move(connection));
      }),
      health_(io_.get_executor()) {
  if (options_.persistent) {
    delivery_ = std::make_shared<pubsub::PersistentDelivery>(
        io_.get_executor(),
        pubsub::PersistentOptions{options_.interval, options_.ttlSeconds, options_.queueName},
        metrics_.get());
  }
  dispatcher_ = std::make_unique<pubsub::Dispatcher>(io_.get_executor(), delivery_.get());

  // The endpoints run on the I/O thread while the server lives (the
  // metrics sessions hold it).
  metricsEndpoints_.requestTimeLimit = options_.requestTimeLimit;
  metricsEndpoints_.metrics = [this] { return ScrapeMetrics(); };
  metricsEndpoints_.health = [this] { return health_.Run(); };
  health_.Add("listener", [this] { return CheckListening(); });
  if (delivery_) {
    health_.Add("store", [delivery = delivery_] { return delivery->CheckStore(); });
  }
}

Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::NewServer(asio::io_context& io, ServerOptions options) {
  if (!options.authUrl.empty() && !IsValidRequestUri(options.authUrl)) {
    return {nullptr, errInvalidAuthUrl};
  }
  std::shared_ptr<Server> server(new Server(io, std::move(options)));
  // (The task goes into a named local before it is spawned: see SpawnLogged.)
  auto dispatcherTask = [](std::shared_ptr<Server> keepAlive) -> asio::awaitable<void> {
    co_await keepAlive->dispatcher_->Run();
  };
  SpawnLogged(io, dispatcherTask(server), "dispatcher");
  return {server, {}};
}

Result<uint16_t> Server::Listen(const std::string& address, uint64_t port) {
  std::weak_ptr<Server> weak = weak_from_this();
  listener_ = std::make_shared<Listener>(io_.get_executor(), [weak](tcp::socket socket) {
    if (auto server = weak.lock()) server->ServeConnection(std::move(socket));
  });
  return listener_->Listen(address, port);
}

void Server::StopListening() {
  if (listener_) listener_->Stop();
}

Result<uint16_t> Server::ListenMetrics(const std::string& address, uint64_t port) {
  if (!metrics_) return {0, Error("metrics are off")};
  std::weak_ptr<Server> weak = weak_from_this();
  metricsListener_ = std::make_shared<Listener>(io_.get_executor(), [weak](tcp::socket socket) {
    if (auto server = weak.lock()) {
      SpawnLogged(server->io_, RunMetrics(server, std::move(socket), server->metricsEndpoints_),
                  "metrics connection");
    }
  });
  return metricsListener_->Listen(address, port);
}

void Server::AddHealthCheck(std::string name, HealthCheck check) {
  health_.Add(std::move(name), std::move(check));
}

asio::awaitable<Error> Server::CheckListening() {
  if (!listener_ || !listener_->listening()) co_return Error("not listening");
  co_return Error();
}

asio::awaitable<std::string> Server::ScrapeMetrics() {
  // What is cheaper to read at scrape time than to keep up to date on the
  // message path.
  if (delivery_) co_await delivery_->RefreshWaitingKeys();
  co_return metrics_->Serialize();
}

void Server::TEST_ReleaseStore() {
  if (delivery_) delivery_->Close();
}

void Server::ServeConnection(tcp::socket socket) {
  if (metrics_) metrics_->connectionsAccepted.Increment();
  SpawnLogged(io_, RunHttp(shared_from_this(), std::move(socket), httpOptions_, endpoints_),
              "connection");
}

void Server::StartEndpoint(RouteMatch match, HttpConnection connection) {
  if (match.kind == RouteKind::kSend) {
    auto session = std::make_unique<pubsub::PublisherSession>(
        std::move(connection), std::move(*match.messageType), *dispatcher_, sessionOptions_);
    SpawnLogged(io_, RunPublisher(shared_from_this(), std::move(session)), "publisher");
  } else {
    auto session = std::make_shared<pubsub::SubscriberSession>(
        std::move(connection), std::move(match.messageType), *dispatcher_, delivery_,
        sessionOptions_);
    SpawnLogged(io_, RunSubscriber(shared_from_this(), std::move(session)), "subscriber");
  }
}

Error Serve(const ServerOptions& options, uint64_t port) {
  asio::io_context io(1);
  auto [server, err] = Server::NewServer(io, options);
  if (err) return err;
  std::string address = fmt::format("0.0.0.0:{}", port);
  Logf("Starting server at {}", address);
  if (auto [bound, listenErr] = server->Listen("0.0.0.0", port); listenErr) {
    LogFatal(listenErr.text());
  }
  if (!options.metricsAddr.empty()) {
    auto [where, addressErr] = SplitHostPort(options.metricsAddr);
    if (addressErr) LogFatal(fmt::format("metricsaddr {}: {}", options.metricsAddr, addressErr.text()));
    if (auto [bound, listenErr] = server->ListenMetrics(where.host, where.port); listenErr) {
      LogFatal(listenErr.text());
    }
    Logf("Serving metrics at {}", options.metricsAddr);
  }
  io.run();
  LogFatal("server stopped");
}

}  // namespace quivane::server
