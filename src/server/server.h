// The message server's wiring: the listener hands each connection to one
// of the I/O threads in turn, where an HTTP session hands admitted requests
// to a publisher or subscriber session; the dispatcher (on the first
// thread) numbers every event and hands it to the threads that serve its
// subscribers; in persistent mode the persistent delivery stores events and
// feeds subscribers (on LevelDB, or in Redis in a cluster); in live cluster
// mode the stream bus relays through Redis. With metrics on, a second
// listener serves /metrics and /healthz. The server owns all of these.
// Each I/O thread owns its connections, their liveness table, shutdown
// registry, authentication slots and fan-out (a Shard); state crosses
// threads only as posted work, so nothing takes a lock on the way of a
// message. The listener, the dispatcher, the history, the store, the relay,
// the metrics listener and the health checks live on the first thread (the
// io_context given to NewServer); a persistent subscriber's delivery task
// runs there too, and hands its runs to the connection's thread to write.
// Blocking work (the authentication exchange, LevelDB) runs elsewhere and
// resumes on the thread that asked.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/address_admission.h"
#include "base/byte_budget.h"
#include "base/log_limiter.h"
#include "base/connection_registry.h"
#include "base/errors.h"
#include "base/metrics.h"
#include "base/periodic_task.h"
#include "server/health.h"
#include "net/http/http_session.h"
#include "net/http/metrics_session.h"
#include "server/serve.h"
#include "server/server_options.h"
#include "pubsub/liveness.h"
#include "pubsub/session_options.h"
#include "net/auth/auth_gate.h"
#include "server/io_threads.h"

namespace quivane::pubsub {
class Dispatcher;
class HttpPublisher;
class IdempotencyKeys;
class Persistence;
}  // namespace quivane::pubsub

namespace quivane::cluster {
class RedisIdempotencyKeys;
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
  // cannot). `io` is the first I/O thread, run by the caller; the others
  // (options.threads) start here and end after Stop or Shutdown, once out
  // of work, before `io` runs out of work itself.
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

  // The I/O threads serving connections.
  size_t threadCount() const { return shards_.size(); }

  // With TLS: reads the certificate and key files again (SIGHUP). New
  // handshakes use the new pair; connections under way keep theirs. A
  // failure keeps the old pair and is returned. Without TLS: nothing.
  Error ReloadTls();

 private:
  Server(boost::asio::io_context& io, ServerOptions options,
         std::shared_ptr<net::TlsCredentials> tls, std::string backendSecret);

  struct Shard;
  void ServeConnection(boost::asio::ip::tcp::socket socket);
  // The metric of the certificate in use's end of validity.
  void CountCertificateExpiry();
  void ServeOn(Shard& shard, boost::asio::ip::tcp::socket socket, AddressTicket ticket);
  void StartEndpoint(Shard& shard, net::RouteMatch match, net::HttpConnection connection);
  boost::asio::awaitable<std::string> ScrapeMetrics();
  boost::asio::awaitable<Error> CheckListening();
  // Stop without the store's part: the shutdown flushes the store between.
  void EndTraffic();
  // Runs GoAway(force) on every thread's registry, each in its own turn.
  void GoAwayEverywhere(bool force);
  size_t OpenConnections() const;

  // Constant after construction.
  boost::asio::io_context& io_;
  const ServerOptions options_;
  const std::unique_ptr<Metrics> metrics_;          // null: metrics off
  const std::shared_ptr<net::TlsCredentials> tls_;  // null: plain connections
  std::unique_ptr<Task> expiryCheck_;               // with tls_: its warnings, again and again
  // What publishers hold, all of them, on every thread (null: no bound).
  const std::unique_ptr<ByteBudget> publisherBudget_;
  // Connections and handshakes per source address (null: no bound), and
  // the log lines of refusals: the process's, for every thread (each locks).
  const std::unique_ptr<AddressAdmission> admission_;
  LogLimiter refusalLog_;
  // Before the shards, which hold their timers: destroyed after them.
  IoThreads threads_;
  std::vector<std::unique_ptr<Shard>> shards_;  // one per I/O thread
  size_t nextShard_ = 0;                        // the listener's turn (first thread)

  std::shared_ptr<pubsub::Persistence> delivery_;  // persistent mode only
  std::unique_ptr<pubsub::Dispatcher> dispatcher_;
  std::shared_ptr<cluster::ShardedBus> bus_;  // cluster mode only (the dispatcher's relay)
  std::shared_ptr<net::Listener> listener_;
  std::shared_ptr<net::Listener> metricsListener_;
  HealthChecks health_;
  net::MetricsEndpoints metricsEndpoints_;
  // HTTP publishing: its Idempotency-Keys and the endpoint, on the first
  // thread, which the sessions reach through requests_ (each thread has its
  // share of the bound in flight).
  std::unique_ptr<pubsub::IdempotencyKeys> idempotencyKeys_;
  // The same keys when they are the cluster's (in Redis); null otherwise.
  cluster::RedisIdempotencyKeys* redisKeys_ = nullptr;
  std::unique_ptr<pubsub::HttpPublisher> httpPublisher_;
  net::RequestHandler requests_;
};

// Runs `io` until it has nothing left to do (true) or `limit` has passed
// (false). After a Stop, so that every task ends before the io_context goes:
// a task still waiting then is destroyed with the io_context only when it
// waits on the io_context's own operations.
bool RunUntilIdle(boost::asio::io_context& io, std::chrono::nanoseconds limit);

}  // namespace quivane::server
