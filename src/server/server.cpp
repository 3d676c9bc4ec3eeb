// The server's wiring and Serve.
#include "server/server.h"

#include <boost/asio/co_spawn.hpp>

#include "base/log.h"
#include "base/spawn.h"
#include "base/url.h"
#include "cluster/redis_delivery.h"
#include "cluster/redis_url.h"
#include "cluster/stream_bus.h"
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

}  // namespace

Server::Server(asio::io_context& io, ServerOptions options)
    : io_(io),
      options_(std::move(options)),
      httpOptions_{options_.authUrl, options_.requestTimeLimit},
      sessionOptions_{options_.interval,
                      pubsub::WriterLimits{options_.maxOutboxMessages, options_.maxOutboxBytes,
                                           options_.writeTimeLimit}},
      endpoints_([this](RouteMatch match, HttpConnection connection) {
        StartEndpoint(std::move(match), std::move(connection));
      }) {
  if (options_.persistent && !options_.redisUrl.empty()) {
    // NewServer checked the URL.
    cluster::RedisDeliveryOptions redis;
    redis.endpoint = cluster::ParseRedisUrl(options_.redisUrl).value;
    redis.prefix = options_.redisPrefix;
    redis.interval = options_.interval;
    redis.ttlSeconds = options_.ttlSeconds;
    redis.link.replyLimit =
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.redisReplyTimeLimit);
    delivery_ = std::make_shared<cluster::RedisDelivery>(io_.get_executor(), std::move(redis));
  } else if (options_.persistent) {
    delivery_ = std::make_shared<pubsub::PersistentDelivery>(
        io_.get_executor(),
        pubsub::PersistentOptions{options_.interval, options_.ttlSeconds, options_.queueName});
  }
  std::shared_ptr<MessageRelay> relay;
  // Live cluster mode; in persistent mode the servers share the store instead.
  if (!options_.redisUrl.empty() && !options_.persistent) {  // NewServer checked the URL
    cluster::StreamBusOptions bus;
    bus.prefix = options_.redisPrefix;
    bus.maxLength = options_.streamMaxLength;
    bus.replyLimit =
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.redisReplyTimeLimit);
    relay = std::make_shared<cluster::StreamBus>(
        io_.get_executor(), cluster::ParseRedisUrl(options_.redisUrl).value, std::move(bus));
  }
  dispatcher_ = std::make_unique<pubsub::Dispatcher>(io_.get_executor(), delivery_.get(),
                                                     std::move(relay));
}

Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::NewServer(asio::io_context& io, ServerOptions options) {
  if (!options.authUrl.empty() && !IsValidRequestUri(options.authUrl)) {
    return {nullptr, errInvalidAuthUrl};
  }
  if (!options.redisUrl.empty()) {
    if (auto [endpoint, err] = cluster::ParseRedisUrl(options.redisUrl); err) {
      return {nullptr, Errorf("invalid --redis URL: {}", err.text())};
    }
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

void Server::TEST_ReleaseStore() {
  if (delivery_) delivery_->Close();
}

void Server::ServeConnection(tcp::socket socket) {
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
  io.run();
  LogFatal("server stopped");
}

}  // namespace quivane::server
