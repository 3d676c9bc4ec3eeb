// The message server's wiring: the listener hands each connection to an
// HTTP session, which hands admitted requests to a publisher or subscriber
// session; the dispatcher joins them; in persistent mode the persistent
// delivery stores events and feeds subscribers (on LevelDB, or in Redis in
// a cluster); in live cluster mode the stream bus relays through Redis. With
// metrics on, a second listener serves /metrics and /healthz. The server
// owns all of these; everything runs on ONE io_context thread, so nothing
// takes a lock.
// Blocking work (the authentication exchange, LevelDB) runs elsewhere and
// resumes on that thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/byte_budget.h"
#include "base/connection_registry.h"
#include "base/errors.h"
#include "base/metrics.h"
#include "server/health.h"
#include "net/http/http_session.h"
#include "net/http/metrics_session.h"
#include "server/serve.h"
#include "server/server_options.h"
#include "pubsub/liveness.h"
#include "pubsub/session_options.h"
#include "net/auth/auth_gate.h"

namespace quivane::pubsub {
class Dispatcher;
class HttpPublisher;
class IdempotencyKeys;
class Persistence;
}  // namespace quivane::pubsub

namespace quivane::cluster {
class ShardedBus;
}  // namespace quivane::cluster

namespace quivane::net {
class Listener;
}  // namespace quivane::net

namespace quivane::server {

// "invalid authUrl": the authentication URL is not a valid request target.
extern const Error errInvalidAuthUrl;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Checks the options (errInvalidAuthUrl when the authentication URL is
  // not a valid request target; an error for a Redis URL that does not
  // parse; the reason when the TLS certificate or key cannot be used), makes the server and starts
  // its dispatcher on `io` (in cluster mode it connects to Redis first, and ends the process if it
  // cannot).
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

  // The abrupt end (tests, and the last step of Shutdown): stops accepting,
  // ends every connection at once, closes the dispatcher's inbox and the
  // relay, and stops the store's own tasks. The server's tasks then end on
  // their own, each soon after, so the io_context runs out of work with
  // nothing left parked.
  void Stop();

  // The orderly end: stops accepting, lets every subscriber's outbox drain
  // for up to shutdownDrainLimit while the close frames (1001) go out to
  // subscribers and publishers, ends what is left, closes the dispatcher's
  // inbox, then calls `done` (on the I/O thread).
  void Shutdown(std::function<void()> done);

  // Once the io_context has stopped and blocking work is over: closes the
  // persistent store cleanly.
  void CloseStore();

  // Binds the metrics listener (/metrics, /healthz, 404 for the rest) to
  // address:port and starts accepting. Returns the bound port, or the
  // listener's error. Only with metrics on (options.metricsAddr given).
  Result<uint16_t> ListenMetrics(const std::string& address, uint64_t port);

  // Tests, once the io_context has stopped: closes the persistent queue, so
  // its files are free for the next server at once, whatever coroutine
  // frames of this one are still waiting to be destroyed.
  void TEST_ReleaseStore();

  // Tests, on the I/O thread: persistent mode's delivery tasks so far that
  // have subscribed their id (0 in live mode).
  uint64_t TEST_DeliveriesBegun() const;

  pubsub::Dispatcher& dispatcher() { return *dispatcher_; }

  // With TLS: reads the certificate and key files again (SIGHUP). New
  // handshakes use the new pair; connections under way keep theirs. A
  // failure keeps the old pair and is returned. Without TLS: nothing.
  Error ReloadTls();

 private:
  Server(boost::asio::io_context& io, ServerOptions options,
         std::shared_ptr<net::TlsCredentials> tls, std::string backendSecret);

  void ServeConnection(boost::asio::ip::tcp::socket socket);
  // The metric of the certificate in use's end of validity.
  void CountCertificateExpiry();
  void StartEndpoint(net::RouteMatch match, net::HttpConnection connection);
  boost::asio::awaitable<std::string> ScrapeMetrics();
  boost::asio::awaitable<Error> CheckListening();
  // Stop without the store's part: the shutdown flushes the store between.
  void EndTraffic();

  // Constant after construction.
  boost::asio::io_context& io_;
  const ServerOptions options_;
  const std::unique_ptr<Metrics> metrics_;          // null: metrics off
  const std::shared_ptr<net::TlsCredentials> tls_;  // null: plain connections
  const net::HttpSessionOptions httpOptions_;
  // Times the pings and closes of every upgraded connection.
  pubsub::LivenessTable liveness_;
  // What publishers hold, all of them (null: no bound).
  const std::unique_ptr<ByteBudget> publisherBudget_;
  const pubsub::SessionOptions sessionOptions_;
  const net::EndpointHandler endpoints_;
  ConnectionRegistry connections_;
  net::AuthSlots authSlots_;

  std::shared_ptr<pubsub::Persistence> delivery_;  // persistent mode only
  std::unique_ptr<pubsub::Dispatcher> dispatcher_;
  std::shared_ptr<cluster::ShardedBus> bus_;  // cluster mode only (the dispatcher's relay)
  std::shared_ptr<net::Listener> listener_;
  std::shared_ptr<net::Listener> metricsListener_;
  HealthChecks health_;
  net::MetricsEndpoints metricsEndpoints_;
  // HTTP publishing: its bound in flight, its Idempotency-Keys and the
  // endpoint, which the sessions reach through requests_.
  net::AuthSlots publishSlots_;
  std::unique_ptr<pubsub::IdempotencyKeys> idempotencyKeys_;
  std::unique_ptr<pubsub::HttpPublisher> httpPublisher_;
  net::RequestHandler requests_;
};

// Runs `io` until it has nothing left to do (true) or `limit` has passed
// (false). After a Stop, so that every task ends before the io_context goes:
// a task still waiting then is destroyed with the io_context only when it
// waits on the io_context's own operations.
bool RunUntilIdle(boost::asio::io_context& io, std::chrono::nanoseconds limit);

}  // namespace quivane::server
