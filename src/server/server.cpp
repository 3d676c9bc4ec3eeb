// The server's wiring and Serve.
#include "server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

#include "base/blocking_pool.h"
#include "base/log.h"
#include "base/periodic_task.h"
#include "base/spawn.h"
#include "base/url.h"
#include "cluster/redis_idempotency.h"
#include "cluster/redis_persistent_store.h"
#include "cluster/redis_url.h"
#include "cluster/sharded_bus.h"
#include "pubsub/dispatcher.h"
#include "pubsub/http_publisher.h"
#include "pubsub/idempotency.h"
#include "persistent/leveldb_store.h"
#include "pubsub/publisher_session.h"
#include "pubsub/sse_session.h"
#include "pubsub/subscriber_session.h"
#include "net/http/listener.h"
#include "platform/heap.h"
#include "platform/process_limits.h"
#include "server/part_options.h"

namespace quivane::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const Error errInvalidAuthUrl("invalid authUrl");

namespace {

// What a burst of connections took goes back to the system once they have
// gone: the heap is looked at this often, and trimmed when it has held at
// least this much free memory at two looks in a row (a burst over, not the
// churn of a busy moment). The trim runs on the task's own thread.
constexpr std::chrono::seconds kHeapLookInterval{5};
constexpr size_t kHeapFreeToReturn = 16 * 1024 * 1024;

// Socket states are made ahead this many at a time, per thread, as its
// connections outgrow those made before.
constexpr size_t kSocketStateRun = 1024;

std::unique_ptr<Task> StartHeapReturn() {
  auto [task, err] = Task::Make(kHeapLookInterval, [heldBefore = false]() mutable {
    const std::optional<size_t> free = platform::HeapFreeBytes();
    const bool held = free && *free >= kHeapFreeToReturn;
    if (held && heldBefore) {
      platform::ReturnFreeHeap();
      heldBefore = false;
      return;
    }
    heldBefore = held;
  });
  if (err) return nullptr;
  task->Start();
  return std::move(task);
}

// The sessions' tasks hold the server, whose parts they use, until they
// end.
asio::awaitable<void> RunPublisher(std::shared_ptr<Server> keepAlive,
                                   std::unique_ptr<pubsub::PublisherSession> session) {
  co_await session->Run(std::move(keepAlive));
}

asio::awaitable<void> RunSubscriber(std::shared_ptr<Server> keepAlive,
                                    std::shared_ptr<pubsub::SubscriberSession> session) {
  co_await session->Run(std::move(keepAlive));
}

asio::awaitable<void> RunHttp(std::shared_ptr<Server> keepAlive, tcp::socket socket,
                              const net::HttpSessionOptions& options,
                              const net::EndpointHandler& endpoints,
                              const net::RequestHandler& requests, AddressTicket ticket) {
  co_await net::RunHttpSession(std::move(socket), options, endpoints, requests, std::move(ticket));
}

// The backend secret's file: its first line (a line break after it is no
// part of the secret). The errors name the file, never what it holds.
Result<std::string> ReadSecretFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {"", FormatError("secret file {}: cannot be read", OwnText(path))};
  std::string secret;
  std::getline(file, secret);
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty())
    return {"", FormatError("secret file {}: its first line is empty", OwnText(path))};
  return {std::move(secret), {}};
}

asio::awaitable<void> RunMetrics(std::shared_ptr<Server> keepAlive, tcp::socket socket,
                                 const net::MetricsEndpoints& endpoints) {
  co_await net::RunMetricsSession(std::move(socket), endpoints);
}

}  // namespace

static size_t ShareOf(size_t limit, size_t threads) {
  return std::max<size_t>(1, (limit + threads - 1) / threads);
}

// One I/O thread's own parts: its connections reach only these, and the
// dispatcher reaches its fan-out by posting to its io_context.
struct Server::Shard {
  Shard(Server& server, asio::io_context& context, size_t thread, size_t threads,
        const std::string& backendSecret)
      : io(context),
        index(thread),
        liveness(io.get_executor(), server.options_.pingAfter, server.options_.closeAfter),
        // The limits are the process's: each thread takes its share.
        authSlots(io.get_executor(), ShareOf(server.options_.maxAuthInFlight, threads)),
        publishSlots(io.get_executor(), ShareOf(server.options_.maxPublishesInFlight, threads)),
        httpOptions([&] {
          net::HttpSessionOptions http = HttpSessionOptionsOf(
              server.options_, &authSlots, server.metrics_.get(), &connections, server.tls_.get());
          http.backendSecret = backendSecret;
          http.publishSlots = &publishSlots;
          http.admission = server.admission_.get();
          http.refusalLog = &server.refusalLog_;
          http.publisherBudget = server.publisherBudget_.get();
          return http;
        }()),
        sessionOptions(SessionOptionsOf(server.options_, &connections, server.metrics_.get(),
                                        &liveness, server.publisherBudget_.get())),
        endpoints([&server, this](net::RouteMatch match, net::HttpConnection connection) {
          server.StartEndpoint(*this, std::move(match), std::move(connection));
        }),
        fanOut(io.get_executor()) {
    sessionOptions.thread = index;
    sessionOptions.writeRound = std::make_shared<pubsub::WriteRound>(io.get_executor());
    sessionOptions.refusalLog = &server.refusalLog_;
  }

  asio::io_context& io;
  const size_t index;
  // Socket states made ahead in this thread's reactor (ReserveSocketStates),
  // and whether to (only with descriptors to spare).
  size_t reservedSockets = 0;
  const bool reserveSockets = platform::OpenFileLimit() >= kSocketStateRun * 16;
  // Times the pings and closes of this thread's upgraded connections.
  pubsub::LivenessTable liveness;
  ConnectionRegistry connections;
  net::AuthSlots authSlots;
  net::AuthSlots publishSlots;  // HTTP publishing's bound in flight
  const net::HttpSessionOptions httpOptions;
  pubsub::SessionOptions sessionOptions;
  const net::EndpointHandler endpoints;
  pubsub::ThreadFanOut fanOut;
};

namespace {

size_t ThreadsOf(const ServerOptions& options) {
  return options.threads > 0 ? options.threads : platform::UsableCores();
}

}  // namespace

Server::Server(asio::io_context& io, ServerOptions options,
               std::shared_ptr<net::TlsCredentials> tls, std::string backendSecret)
    : io_(io),
      options_(std::move(options)),
      metrics_(options_.metricsAddr.empty() ? nullptr : std::make_unique<Metrics>()),
      tls_(std::move(tls)),
      publisherBudget_(options_.publisherMemory > 0
                           ? std::make_unique<ByteBudget>(options_.publisherMemory)
                           : nullptr),
      admission_(
          options_.addressConnections > 0 || options_.addressHandshakes > 0
              ? std::make_unique<AddressAdmission>(AddressAdmission::Limits{
                    options_.addressConnections, static_cast<double>(options_.addressHandshakes),
                    options_.requestTimeLimit})
              : nullptr),
      refusalLog_(static_cast<double>(options_.refusalLogRate)),
      threads_(io_, ThreadsOf(options_)),
      health_(io_.get_executor(), options_.healthCheckTimeLimit) {
  CountCertificateExpiry();
  for (size_t i = 0; i < threads_.size(); ++i) {
    shards_.push_back(
        std::make_unique<Shard>(*this, threads_.at(i), i, threads_.size(), backendSecret));
  }
  if (options_.persistent && !options_.redisUrl.empty()) {
    // NewServer checked the URL.
    delivery_ = cluster::MakeRedisPersistence(
        io_.get_executor(), EngineOptionsOf(options_, metrics_.get()),
        RedisDeliveryOptionsOf(options_, RedisEndpointsOf(options_), metrics_.get()));
  } else if (options_.persistent) {
    delivery_ = pubsub::MakeLevelDBPersistence(io_.get_executor(),
                                               EngineOptionsOf(options_, metrics_.get()),
                                               PersistentOptionsOf(options_), metrics_.get());
  }
  std::shared_ptr<MessageRelay> relay;
  // Live cluster mode; in persistent mode the servers share the store instead.
  if (!options_.redisUrl.empty() && !options_.persistent) {  // NewServer checked the URL
    bus_ = std::make_shared<cluster::ShardedBus>(io_.get_executor(), RedisEndpointsOf(options_),
                                                 StreamBusOptionsOf(options_, metrics_.get()));
    relay = bus_;
  }
  std::vector<pubsub::ThreadLink> links;
  for (auto& shard : shards_) links.push_back({shard->io.get_executor(), &shard->fanOut});
  dispatcher_ = std::make_unique<pubsub::Dispatcher>(
      io_.get_executor(), delivery_.get(), std::move(relay),
      pubsub::HistoryLimits{options_.historyMessages, options_.historyBytes, options_.historyMemory,
                            options_.historyAge},
      std::move(links));

  if (!options_.redisUrl.empty()) {
    // Every server of the cluster answers a retry the same: the keys are
    // the cluster's, on its first Redis (or part).
    std::vector<cluster::RedisEndpoint> endpoints = RedisEndpointsOf(options_);
    auto keys = std::make_unique<cluster::RedisIdempotencyKeys>(
        io_.get_executor(), endpoints.front(),
        RedisIdempotencyOptionsOf(options_, endpoints.front()));
    redisKeys_ = keys.get();
    idempotencyKeys_ = std::move(keys);
  } else {
    idempotencyKeys_ = std::make_unique<pubsub::LocalIdempotencyKeys>(
        io_.get_executor(), options_.idempotencyKeys, options_.idempotencyWindow);
  }
  httpPublisher_ =
      std::make_unique<pubsub::HttpPublisher>(io_.get_executor(), *dispatcher_, *idempotencyKeys_,
                                              HttpPublishOptionsOf(options_, metrics_.get()));
  requests_ = [this](std::vector<net::PublishRequest>& requests, net::HttpConnection& connection) {
    // On the connection's thread; the publisher takes what its keys and the
    // dispatcher decide to the first thread itself.
    return httpPublisher_->Serve(requests, connection);
  };

  // The endpoints run on the first thread while the server lives (the
  // metrics sessions hold it).
  metricsEndpoints_ = MetricsEndpointsOf(options_);
  metricsEndpoints_.metrics = [this] { return ScrapeMetrics(); };
  metricsEndpoints_.health = [this] { return health_.Run(); };
  health_.Add("listener", [this] { return CheckListening(); });
  if (delivery_) {
    health_.Add("store", [delivery = delivery_] { return delivery->CheckStore(); });
  }
  if (bus_) {
    health_.Add("redis", [bus = bus_] { return bus->CheckRedis(); });
  }
}

Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::NewServer(asio::io_context& io, ServerOptions options) {
  if (!options.authUrl.empty() && !IsValidRequestUri(options.authUrl)) {
    return {nullptr, errInvalidAuthUrl};
  }
  if (!options.redisUrl.empty()) {
    if (auto [endpoints, err] = cluster::ParseRedisUrls(options.redisUrl); err) {
      return {nullptr, FormatError("invalid --redis URL: {}", err.text())};
    }
  }
  std::shared_ptr<net::TlsCredentials> tls;
  if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
    if (options.tlsCert.empty() || options.tlsKey.empty()) {
      return {nullptr, Error("tls needs both --tlscert and --tlskey")};
    }
    auto [loaded, tlsErr] =
        net::TlsCredentials::Load(options.tlsCert, options.tlsKey, TlsPolicyOf(options));
    if (tlsErr) return {nullptr, tlsErr};
    tls = std::move(loaded);
  }
  std::string backendSecret;
  if (!options.secretFile.empty()) {
    auto [secret, secretErr] = ReadSecretFile(options.secretFile);
    if (secretErr) return {nullptr, secretErr};
    backendSecret = std::move(secret);
  }
  std::shared_ptr<Server> server(
      new Server(io, std::move(options), std::move(tls), std::move(backendSecret)));
  if (server->tls_) {
    auto [check, checkErr] =
        Task::Make(server->options_.tlsExpiryCheck, [tls = server->tls_] { tls->CheckExpiry(); });
    if (checkErr) return {nullptr, checkErr};
    server->expiryCheck_ = std::move(check);
    server->expiryCheck_->Start();
  }
  // (The task goes into a named local before it is spawned: see SpawnLogged.)
  auto dispatcherTask = [](std::shared_ptr<Server> keepAlive) -> asio::awaitable<void> {
    if (cluster::RedisIdempotencyKeys* keys = keepAlive->redisKeys_) {
      // Not fatal: the link comes back by itself, and until it does keyed
      // publishes are refused with 503.
      if (Error err = co_await keys->Start()) Logf("{}", OwnText(err.text()));
    }
    co_await keepAlive->dispatcher_->Run();
  };
  // A dispatcher that failed would leave a server that accepts and never
  // delivers: better to end, so that a supervisor starts a fresh one.
  asio::co_spawn(io, dispatcherTask(server), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      LogFatal("unexpected failure in dispatcher: {}", OwnText(e.what()));
    } catch (...) {
      LogFatal("unexpected failure in dispatcher");
    }
  });
  return {server, {}};
}

Result<uint16_t> Server::Listen(const std::string& address, uint64_t port) {
  std::weak_ptr<Server> weak = weak_from_this();
  listener_ = std::make_shared<net::Listener>(io_.get_executor(), [weak](tcp::socket socket) {
    if (auto server = weak.lock()) server->ServeConnection(std::move(socket));
  });
  return listener_->Listen(address, port);
}

Error Server::ReloadTls() {
  if (!tls_) return {};
  Error err = tls_->Reload();
  CountCertificateExpiry();
  return err;
}

void Server::CountCertificateExpiry() {
  if (!tls_ || !metrics_) return;
  metrics_->tlsCertificateExpiry.Set(static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(tls_->notAfter().time_since_epoch())
          .count()));
}

void Server::StopListening() {
  if (listener_) listener_->Stop();
}

Result<uint16_t> Server::ListenMetrics(const std::string& address, uint64_t port) {
  if (!metrics_) return {0, Error("metrics are off")};
  std::weak_ptr<Server> weak = weak_from_this();
  metricsListener_ =
      std::make_shared<net::Listener>(io_.get_executor(), [weak](tcp::socket socket) {
        if (auto server = weak.lock()) {
          SpawnLogged(server->io_, RunMetrics(server, std::move(socket), server->metricsEndpoints_),
                      "metrics connection");
        }
      });
  return metricsListener_->Listen(address, port);
}

asio::awaitable<Error> Server::CheckListening() {
  if (!listener_ || !listener_->listening()) co_return Error("not listening");
  co_return Error();
}

asio::awaitable<std::string> Server::ScrapeMetrics() {
  // What is cheaper to read at scrape time than to keep up to date on the
  // message path; a part that does not answer in time keeps its last value.
  if (delivery_) {
    auto refresh = RunWithTimeLimit(
        io_.get_executor(),
        [delivery = delivery_]() -> asio::awaitable<Error> {
          co_await delivery->RefreshWaitingKeys();
          co_return Error();
        },
        options_.healthCheckTimeLimit);
    co_await std::move(refresh);
  }
  if (bus_) {
    auto refresh = RunWithTimeLimit(
        io_.get_executor(), [bus = bus_] { return bus->RefreshLag(); },
        options_.healthCheckTimeLimit);
    co_await std::move(refresh);
  }
  if (publisherBudget_) metrics_->publisherBytes.Set(static_cast<double>(publisherBudget_->held()));
  co_return metrics_->Serialize();
}

void Server::Stop() {
  EndTraffic();
  if (delivery_) delivery_->Stop();
}

void Server::GoAwayEverywhere(bool force) {
  for (auto& shard : shards_) {
    if (shard->index == 0) {
      shard->connections.GoAway(force);
      continue;
    }
    asio::post(shard->io, [self = shared_from_this(), registry = &shard->connections, force] {
      registry->GoAway(force);
    });
  }
}

size_t Server::OpenConnections() const {
  size_t open = 0;
  for (const auto& shard : shards_) open += shard->connections.size();
  return open;
}

void Server::EndTraffic() {
  StopListening();
  if (metricsListener_) metricsListener_->Stop();
  GoAwayEverywhere(true);
  // Publishers waiting for room see the end too.
  if (publisherBudget_) publisherBudget_->Close();
  dispatcher_->Close();
  if (redisKeys_) redisKeys_->Stop();
  // The other threads end once their connections have; the first keeps
  // work until they have.
  threads_.Release();
}

void Server::TEST_ReleaseStore() { CloseStore(); }

uint64_t Server::TEST_DeliveriesBegun() const {
  return delivery_ ? delivery_->TEST_DeliveriesBegun() : 0;
}

void Server::CloseStore() {
  if (delivery_) delivery_->Close();
}

void Server::Shutdown(std::function<void()> done) {
  StopListening();
  GoAwayEverywhere(false);
  auto drain = [](std::shared_ptr<Server> self,
                  std::function<void()> finished) -> asio::awaitable<void> {
    asio::steady_timer poll(self->io_);
    const auto deadline = std::chrono::steady_clock::now() + self->options_.shutdownDrainLimit;
    // The drain limit bounds the whole shutdown; a store or a stream that
    // answers still gets a moment for what it has in hand.
    auto flushTime = [deadline] {
      constexpr std::chrono::milliseconds kFlushGrace{200};
      return std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                                kFlushGrace);
    };
    while (self->OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
      poll.expires_after(std::chrono::milliseconds(10));
      co_await poll.async_wait(asio::use_awaitable);
    }
    if (self->OpenConnections() > 0) {
      Logf("shutdown: {} connection(s) did not finish within {}ms; closing them",
           self->OpenConnections(),
           std::chrono::duration_cast<std::chrono::milliseconds>(self->options_.shutdownDrainLimit)
               .count());
    }
    // What publishers handed over reaches the stream before the bus stops
    // (the publishers are gone by now, or cut).
    if (self->bus_) {
      auto flush = self->bus_->Flush(flushTime());
      co_await std::move(flush);
    }
    // What the store took is written before its tasks stop.
    self->EndTraffic();
    if (self->delivery_) {
      auto flush = self->delivery_->Flush(flushTime());
      co_await std::move(flush);
      self->delivery_->Stop();
    }
    finished();
  };
  SpawnLogged(io_, drain(shared_from_this(), std::move(done)), "shutdown");
}

void Server::ServeConnection(tcp::socket socket) {
  if (metrics_) metrics_->connectionsAccepted.Increment();
  AddressTicket ticket;
  if (admission_) {
    boost::system::error_code peerError;
    const tcp::endpoint peer = socket.remote_endpoint(peerError);
    if (peerError) return;  // gone already
    ticket = admission_->Admit(peer.address());
    if (!ticket) {
      // Refused before a byte is read: the cheapest answer to a flood.
      if (metrics_) metrics_->connectionsRefusedAddress.Increment();
      if (MayLogRefusal(&refusalLog_, metrics_.get())) {
        Logf("http: refusing connection from {}: {} connections open from its address",
             OwnText(peer.address().to_string()), options_.addressConnections);
      }
      net::CloseAbruptly(socket);
      return;
    }
  }
  // In turn, so every thread gets its share (a listener per thread with
  // SO_REUSEPORT spreads by a hash of the addresses instead, which leaves
  // threads idle and others doubled with few clients).
  Shard& shard = *shards_[nextShard_];
  nextShard_ = (nextShard_ + 1) % shards_.size();
  if (shard.index == 0) {
    ServeOn(shard, std::move(socket), std::move(ticket));
    return;
  }
  // The socket moves to that thread's io_context: its descriptor is taken
  // out of this one's reactor and put into that one's, there.
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return;  // already gone
  const tcp::socket::native_handle_type descriptor = socket.release(ec);
  if (ec) return;
  asio::post(shard.io, [self = shared_from_this(), &shard, protocol = local.protocol(), descriptor,
                        ticket = std::move(ticket)]() mutable {
    boost::system::error_code assignError;
    tcp::socket moved(shard.io);
    moved.assign(protocol, descriptor, assignError);
    if (assignError) {
      ::close(descriptor);
      return;
    }
    self->ServeOn(shard, std::move(moved), std::move(ticket));
  });
}

void Server::ServeOn(Shard& shard, tcp::socket socket, AddressTicket ticket) {
  // Socket states in runs, made before the connections that take them (see
  // ReserveSocketStates), while descriptors are plentiful.
  if (shard.connections.size() >= shard.reservedSockets && shard.reserveSockets) {
    shard.reservedSockets += net::ReserveSocketStates(shard.io, kSocketStateRun);
  }
  SpawnLogged(shard.io,
              RunHttp(shared_from_this(), std::move(socket), shard.httpOptions, shard.endpoints,
                      requests_, std::move(ticket)),
              "connection");
}

void Server::StartEndpoint(Shard& shard, net::RouteMatch match, net::HttpConnection connection) {
  if (match.kind == net::RouteKind::kSend && shard.index != 0 && !connection.stream.secure()) {
    // A plain publisher is served on the dispatcher's thread, which takes
    // its events in its own turn: its messages then cross to another
    // thread once, to the subscribers there, instead of crossing to the
    // dispatcher and back first.
    boost::system::error_code ec;
    tcp::socket& socket = connection.stream.socket();
    const tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) return;
    const tcp::socket::native_handle_type descriptor = socket.release(ec);
    if (ec) return;
    Shard& home = *shards_.front();
    asio::post(home.io, [self = shared_from_this(), &home, protocol = local.protocol(), descriptor,
                         match = std::move(match), connection = std::move(connection)]() mutable {
      boost::system::error_code assignError;
      tcp::socket moved(home.io);
      moved.assign(protocol, descriptor, assignError);
      if (assignError) {
        ::close(descriptor);
        return;
      }
      net::HttpConnection there{net::ClientStream(std::move(moved)),
                                std::move(connection.buffer),
                                std::move(connection.request),
                                std::move(connection.rawQuery),
                                connection.deadline,
                                connection.rateFreeAt,
                                connection.byteRateFreeAt};
      // Still counted under its address until it closes.
      there.stream.ticket = std::move(connection.stream.ticket);
      self->StartEndpoint(home, std::move(match), std::move(there));
    });
    return;
  }
  if (match.kind == net::RouteKind::kSend) {
    auto session = std::make_unique<pubsub::PublisherSession>(
        std::move(connection), std::move(*match.messageType), *dispatcher_, shard.sessionOptions);
    SpawnLogged(shard.io, RunPublisher(shared_from_this(), std::move(session)), "publisher");
  } else if (match.kind == net::RouteKind::kEvents) {
    auto session = std::make_shared<pubsub::SseSession>(
        std::move(connection), std::move(match.messageType), *dispatcher_, delivery_,
        shard.sessionOptions, options_.sseCommentInterval);
    auto run = [](std::shared_ptr<Server> keepAlive,
                  std::shared_ptr<pubsub::SseSession> events) -> asio::awaitable<void> {
      co_await events->Run(std::move(keepAlive));
    };
    SpawnLogged(shard.io, run(shared_from_this(), std::move(session)), "event stream");
  } else if (match.kind != net::RouteKind::kReceive) {
    // (Served within the HTTP session; not reached.)
    auto refuse = [](net::HttpConnection held) -> asio::awaitable<void> {
      std::string text = "404 page not found";
      co_await net::WritePlainError(held.stream, held.request,
                                    boost::beast::http::status::not_found, std::move(text), false);
    };
    SpawnLogged(shard.io, refuse(std::move(connection)), "refusal");
  } else {
    auto session = std::make_shared<pubsub::SubscriberSession>(
        std::move(connection), std::move(match.messageType), *dispatcher_, delivery_,
        shard.sessionOptions);
    SpawnLogged(shard.io, RunSubscriber(shared_from_this(), std::move(session)), "subscriber");
  }
}

bool RunUntilIdle(asio::io_context& io, std::chrono::nanoseconds limit) {
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (io.run_one_until(deadline) > 0) {
  }
  return io.stopped();
}

Error Serve(const ServerOptions& options, uint64_t port) {
  asio::io_context io(1);
  auto [server, err] = Server::NewServer(io, options);
  if (err) return err;
  std::string address = fmt::format("0.0.0.0:{}", port);
  Logf("Starting server at {}", OwnText(address));
  auto [bound, listenErr] = server->Listen("0.0.0.0", port);
  if (listenErr) LogFatal("{}", listenErr);
  // With port 0 the line above names no port a client could use.
  Logf("Listening on 0.0.0.0:{}", bound);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  bool shutDown = false;
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    Logf("received {}, shutting down", OwnText(signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    server->Shutdown([&] {
      shutDown = true;
      io.stop();
    });
  });
  // SIGHUP opens the log file anew (logrotate moves it away, then signals)
  // and, with TLS, reads the certificate pair again (renewals); a file that
  // cannot be opened, or a pair that cannot be used, leaves the old one in
  // place. With neither a log file nor TLS it keeps its usual meaning: the
  // terminal that ran the server has gone, and so does the server.
  asio::signal_set reload(io);
  std::function<void()> awaitReload = [&] {
    reload.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      // First, so that what follows goes to the new file.
      Error reopenErr;
      if (ReopenLogOutput(&reopenErr)) {
        if (reopenErr) {
          Logf("received SIGHUP; keeping the log file in use: {}", reopenErr);
        } else {
          Logf("received SIGHUP; log file reopened");
        }
      }
      if (!options.tlsCert.empty()) {
        if (Error reloadErr = server->ReloadTls()) {
          Logf("received SIGHUP; keeping the TLS certificate in use: {}", reloadErr);
        } else {
          Logf("received SIGHUP; TLS certificate reloaded");
        }
      }
      awaitReload();
    });
  };
  if (HasLogReopener() || !options.tlsCert.empty()) {
    reload.add(SIGHUP);
    awaitReload();
  }
  if (!options.metricsAddr.empty()) {
    auto [where, addressErr] = SplitHostPort(options.metricsAddr);
    if (addressErr) LogFatal("metricsaddr {}: {}", OwnText(options.metricsAddr), addressErr);
    auto [metricsBound, metricsErr] = server->ListenMetrics(where.host, where.port);
    if (metricsErr) LogFatal("{}", metricsErr);
    // Port 0 asks the system for a free one: the line names the one it gave,
    // so that whoever started the server can find it.
    if (where.port == 0) {
      Logf("Serving metrics at {}:{}", OwnText(where.host), metricsBound);
    } else {
      Logf("Serving metrics at {}", OwnText(options.metricsAddr));
    }
  }
  std::unique_ptr<Task> heapReturn = StartHeapReturn();
  io.run();
  if (!shutDown) LogFatal("server stopped");
  if (heapReturn) heapReturn->Stop();
  reload.cancel();
  // The connections are closed by now; their tasks (and blocking work
  // still under way, which posts its result to io) finish before the store
  // and the io_context go. A connection still reading its HTTP request is
  // not waited for: its task waits on io itself and goes with it.
  RunUntilIdle(io, std::chrono::seconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (BlockingJobsInFlight() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server->CloseStore();
  Logf("server stopped");
  return {};
}

}  // namespace quivane::server
