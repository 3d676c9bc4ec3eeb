// The message server's wiring: the listener hands each connection to an
// HTTP session, which hands admitted requests to a publisher or subscriber
// session; the dispatcher joins them; in persistent mode the persistent
// delivery stores events and feeds subscribers. The server owns all of
// these; everything runs on ONE io_context thread, so nothing takes a lock.
// Blocking work (the authentication exchange, LevelDB) runs elsewhere and
// resumes on that thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "base/errors.h"
#include "server/http/http_session.h"
#include "server/server_options.h"
#include "pubsub/session_options.h"

namespace quivane::pubsub {
class Dispatcher;
class Persistence;
}  // namespace quivane::pubsub

namespace quivane::server {

class Listener;

// "invalid authUrl": the authentication URL is not a valid request target.
extern const Error errInvalidAuthUrl;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Checks the options (errInvalidAuthUrl when the authentication URL is
  // not a valid request target; an error for a Redis URL that does not
  // parse, or cluster mode with persistent mode), makes the server and
  // starts its dispatcher on `io` (in cluster mode it connects to Redis
  // first, and ends the process if it cannot).
  static Result<std::shared_ptr<Server>> NewServer(boost::asio::io_context& io,
                                                   ServerOptions options);

  ~Server();

  // Binds to address:port and starts accepting. Returns the bound port, or
  // the listener's error ("listen tcp 0.0.0.0:8080: bind: address already
  // in use").
  Result<uint16_t> Listen(const std::string& address, uint64_t port);

  // Stops accepting new connections.
  void StopListening();

  // Tests, once the io_context has stopped: closes the persistent queue, so
  // its files are free for the next server at once, whatever coroutine
  // frames of this one are still waiting to be destroyed.
  void TEST_ReleaseStore();

  pubsub::Dispatcher& dispatcher() { return *dispatcher_; }

 private:
  Server(boost::asio::io_context& io, ServerOptions options);

  void ServeConnection(boost::asio::ip::tcp::socket socket);
  void StartEndpoint(RouteMatch match, HttpConnection connection);

  // Constant after construction.
  boost::asio::io_context& io_;
  const ServerOptions options_;
  const HttpSessionOptions httpOptions_;
  const pubsub::SessionOptions sessionOptions_;
  const EndpointHandler endpoints_;

  std::shared_ptr<pubsub::Persistence> delivery_;  // persistent mode only
  std::unique_ptr<pubsub::Dispatcher> dispatcher_;
  std::shared_ptr<Listener> listener_;
};

// Makes the server and serves on 0.0.0.0:port for the rest of the process,
// on the calling thread. Returns only errInvalidAuthUrl (nothing listens
// then); a listener failure is logged fatally.
Error Serve(const ServerOptions& options, uint64_t port);

}  // namespace quivane::server
