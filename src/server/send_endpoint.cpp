// The publish endpoint: every WebSocket message of a publisher becomes an
// Event of the path's type, handed to the dispatcher; the publisher then
// pauses one server interval. Runs on the I/O thread; the handler is the only
// task that reads or closes its connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "server/http_connection.h"
#include "server/server.h"
#include "server/stop_signal.h"
#include "utils/log.h"

namespace quivane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<void> Server::sendMessage(HttpConnection connection, std::string messageType) {
  auto self = shared_from_this();
  StopSignal stop;
  // A request whose time limit passed before it got here (a slow gate) is
  // upgraded and then closed at once.
  if (std::chrono::steady_clock::now() > connection.deadline) stop.Set();

  WebSocket ws(std::move(connection.stream));
  if (Error err = co_await Upgrade(connection, ws)) {
    Logf("websocket upgrade error: {}", err.text());
    CloseAbruptly(ws);
    co_return;
  }

  asio::steady_timer pause(io_);
  beast::flat_buffer payload;
  while (!stop.IsSet()) {
    payload.clear();
    ReadOutcome read = co_await ReadWholeMessage(ws, payload);
    if (read.ec) {
      if (read.begun) {
        Logf("error receiving websocket message {}: {}", beast::buffers_to_string(payload.data()),
             read.ec.message());
        break;
      }
      stop.Set();  // the publisher went away between messages
      continue;
    }
    Event event{messageType, MakeMessage(beast::buffers_to_string(payload.data()))};
    co_await notifier.Send(std::move(event));
    if (serverInterval_ > Duration::zero()) {
      pause.expires_after(serverInterval_);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  CloseAbruptly(ws);
}

}  // namespace quivane::server
