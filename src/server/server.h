// The message server's wiring: the listener hands each connection to an
// HTTP session, which hands admitted requests to a publisher or subscriber
// session; the dispatcher joins them; in persistent mode the persistent
// delivery stores events and feeds subscribers. With metrics on, a second
// listener serves /metrics and /healthz. The server owns all of these;
// everything runs on ONE io_context thread, so nothing takes a lock.
// Blocking work (the authentication exchange, LevelDB) runs elsewhere and
// resumes on that thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "base/errors.h"
#include "base/metrics.h"
#include "server/health.h"
#include "server/http/http_session.h"
#include "server/http/metrics_session.h"
#include "server/server_options.h"
#include "pubsub/session_options.h"

namespace quivane::pubsub {
class Dispatcher;
class PersistentDelivery;
}  // namespace quivane::pubsub

namespace quivane::server {

class Listener;

// "invalid authUrl": the authentication URL is not a valid request target.
extern const Error errInvalidAuthUrl;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Checks the options (errInvalidAuthUrl when the authentication URL is
  // not a valid request target), makes the server and starts its
  // dispatcher on `io`.
  static Result<std::shared_ptr<Server>> NewServer(boost::asio::io_context& io,
                                                   ServerOptions options);

  ~Server();

  // Binds to address:port and starts accepting. Returns the bound port, or
  // the listener's error ("listen tcp 0.0.0.0:8080: bind: address already
  // in use").
  Result<uint16_t> Listen(const std::string& address, uint64_t port);

  // Stops accepting new connections on the main port; from then on
  // /healthz answers 503 (the metrics listener serves on, so that a
  // draining server says so).
  void StopListening();

  // Binds the metrics listener (/metrics, /healthz, 404 for the rest) to
  // address:port and starts accepting. Returns the bound port, or the
  // listener's error. Only with metrics on (options.metricsAddr given).
  Result<uint16_t> ListenMetrics(const std::string& address, uint64_t port);

  // The metrics, for the parts that count (the cluster code: SetStreamLag,
  // CountRedisReconnect); null when metrics are off.
  Metrics* metrics() { return metrics_.get(); }

  // Adds a health check to /healthz, e.g. "redis" in cluster mode; the
  // reason answered reads "<name>: <error>". Before the io_context runs.
  void AddHealthCheck(std::string name, HealthCheck check);

  // Tests, once the io_context has stopped: closes the persistent queue, so
  // its files are free for the next server at once, whatever coroutine
  // frames of this one are still waiting to be destroyed.
  void TEST_ReleaseStore();

  pubsub::Dispatcher& dispatcher() { return *dispatcher_; }

 private:
  Server(boost::asio::io_context& io, ServerOptions options);

  void ServeConnection(boost::asio::ip::tcp::socket socket);
  void StartEndpoint(RouteMatch match, HttpConnection connection);
  boost::asio::awaitable<std::string> ScrapeMetrics();
  boost::asio::awaitable<Error> CheckListening();

  // Constant after construction.
  boost::asio::io_context& io_;
  const ServerOptions options_;
  const std::unique_ptr<Metrics> metrics_;  // null: metrics off
  const HttpSessionOptions httpOptions_;
  const pubsub::SessionOptions sessionOptions_;
  const EndpointHandler endpoints_;

  std::shared_ptr<pubsub::PersistentDelivery> delivery_;  // persistent mode only
  std::unique_ptr<pubsub::Dispatcher> dispatcher_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<Listener> metricsListener_;
  HealthChecks health_;
  MetricsEndpoints metricsEndpoints_;
};

// Makes the server and serves on 0.0.0.0:port (and metrics on
// options.metricsAddr, when given) for the rest of the process, on the
// calling thread. Returns only errInvalidAuthUrl (nothing listens then); a
// listener failure is logged fatally.
Error Serve(const ServerOptions& options, uint64_t port);

}  // namespace quivane::server
