// A publisher's connection: every WebSocket message it sends becomes an
// Event of the path's type, handed to the dispatcher; the publisher then
// pauses one server interval. The session is the only task that reads,
// writes (pongs, the close answer) or closes its connection. I/O thread
// only; owns the connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "pubsub/dispatcher.h"
#include "pubsub/session_options.h"
#include "net/http/http_connection.h"

namespace quivane::pubsub {

class PublisherSession {
 public:
  PublisherSession(net::HttpConnection connection, std::string messageType,
                   Dispatcher& dispatcher, const SessionOptions& options);

  // Upgrades the connection and publishes what it sends until it ends.
  boost::asio::awaitable<void> Run();

 private:
  // Until the upgrade: the request and the stream it came on.
  std::unique_ptr<net::HttpConnection> connection_;
  const std::string messageType_;
  Dispatcher& dispatcher_;
  const SessionOptions& options_;
};

}  // namespace quivane::pubsub
