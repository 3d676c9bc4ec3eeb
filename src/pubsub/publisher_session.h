// A publisher's connection: every WebSocket message it sends becomes an
// Event of the path's type, handed to the dispatcher; the publisher then
// pauses one server interval. The session upgrades the connection; after
// that its loop (publisher_session.cpp) is the only code that reads, writes
// (pongs, the close answer) or closes it. I/O thread only; owns the
// connection until the upgrade.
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
  PublisherSession(net::HttpConnection connection, std::string messageType, Dispatcher& dispatcher,
                   const SessionOptions& options);

  // Upgrades the connection and sets it going: what it sends is then
  // published until it ends, by tasks and callbacks that keep what they
  // need alive, while this coroutine returns. `owner` (what the dispatcher
  // and the options belong to) is kept until the end.
  boost::asio::awaitable<void> Run(std::shared_ptr<void> owner = nullptr);

 private:
  // Until the upgrade: the request and the stream it came on.
  std::unique_ptr<net::HttpConnection> connection_;
  std::string messageType_;
  Dispatcher& dispatcher_;
  const SessionOptions& options_;
};

}  // namespace quivane::pubsub
