// The subscribe endpoint: registers the connection's channel with the
// dispatcher, upgrades, and writes every message taken from the channel as
// one text message. A reader task makes the one read the connection gets, so
// that control frames are answered and a departure is noticed. Runs on the
// I/O thread; the handler alone writes to and closes the connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "server/http_connection.h"
#include "server/query.h"
#include "server/server.h"
#include "server/spawn.h"
#include "server/stop_signal.h"
#include "utils/log.h"

namespace quivane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A subscriber that stops reading must not hold the dispatcher, and with it
// every publisher and subscriber, for ever: a write that has not finished
// after this long fails and ends the connection.
constexpr std::chrono::seconds kWriteTimeLimit{5};

// What the handler and its reader share; the reader keeps it alive until its
// read has ended.
struct SubscriberConnection {
  SubscriberConnection(WebSocket socket, std::shared_ptr<SubscriberChannel> channel)
      : ws(std::move(socket)), channel(std::move(channel)) {
    stop.OnSet([this] { this->channel->Interrupt(); });
  }
  WebSocket ws;
  std::shared_ptr<SubscriberChannel> channel;
  StopSignal stop;
  // The reader's report of a read that failed inside a message. A report
  // that comes after the writer has left is simply never looked at.
  bool readFailed = false;
};

// The one read of a subscriber connection: its outcome only tells whether
// the subscriber is still there.
asio::awaitable<void> ReadOnce(std::shared_ptr<SubscriberConnection> connection) {
  beast::flat_buffer payload;
  ReadOutcome read = co_await ReadWholeMessage(connection->ws, payload);
  if (!read.ec) co_return;  // a message from a subscriber is dropped
  if (!read.begun) {
    connection->stop.Set();
    co_return;
  }
  Logf("error reading subscriber message: {}, error: {}",
       beast::buffers_to_string(payload.data()), read.ec.message());
  connection->readFailed = true;
  connection->channel->Interrupt();
}

}  // namespace

asio::awaitable<void> Server::receiveMessage(HttpConnection request,
                                             std::optional<std::string> messageType) {
  auto self = shared_from_this();
  std::string type = messageType && !messageType->empty() ? *messageType : kAllType;
  std::string subscriberId = FirstQueryValue(request.rawQuery, "subscriberId").value_or("");
  if (isPersistent_) {
    std::optional<std::string> refusal;
    if (subscriberId.empty()) {
      refusal = "A valid 'subscriberId' query param should be passed";
    } else if (subscriberId.find('\0') != std::string::npos) {
      // Ids are prefixes of keys on disk, where this byte separates the
      // parts: such an id would read and write other ids' queues.
      refusal = "The 'subscriberId' query param must not contain the byte 0x00";
    }
    if (refusal) {
      request.stream.expires_at(request.deadline);
      co_await WritePlainError(request.stream, request.request, http::status::bad_request,
                               std::move(*refusal), false);
      co_return;
    }
  }
  auto channel = std::make_shared<SubscriberChannel>(io_.get_executor());
  Subscriber subscriber{type, channel};
  auto connection =
      std::make_shared<SubscriberConnection>(WebSocket(std::move(request.stream)), channel);
  if (std::chrono::steady_clock::now() > request.deadline) connection->stop.Set();

  Registration registration{subscriber};
  co_await newSubscribers.Send(std::move(registration));

  WebSocket& ws = connection->ws;
  if (Error err = co_await Upgrade(request, ws)) {
    Logf("websocket upgrade error: {}", err.text());
    CloseAbruptly(ws);
    channel->Close();
    Deregistration deregistration{subscriber};
    co_await closedSubscribers.Send(std::move(deregistration));
    connection->stop.Set();
    co_return;
  }
  ws.text(true);
  SpawnLogged(io_, ReadOnce(connection), "subscriber reader");
  if (isPersistent_) {
    // The task keeps the connection (and so its stop signal) alive.
    std::shared_ptr<void> keepAlive = connection;
    SpawnLogged(io_,
                listenForMessagesFromQueue(std::move(keepAlive), connection->stop, channel,
                                           subscriberId, type),
                "delivery task");
  }

  asio::steady_timer writeDeadline(io_);
  bool writeTimedOut = false;
  for (;;) {
    if (connection->stop.IsSet() || connection->readFailed) break;
    std::optional<Message> message = co_await channel->Receive();
    if (!message) {
      if (channel->IsClosed()) break;
      continue;  // woken by the stop signal or the reader's report
    }
    writeDeadline.expires_after(kWriteTimeLimit);
    writeDeadline.async_wait([connection, &writeTimedOut](beast::error_code ec) {
      if (ec) return;  // the write finished in time
      writeTimedOut = true;
      CloseAbruptly(connection->ws);
    });
    auto [ec, n] = co_await ws.async_write(asio::buffer(**message),
                                           asio::as_tuple(asio::use_awaitable));
    writeDeadline.cancel();
    if (ec) {
      if (writeTimedOut) {
        Logf("error sending websocket message {}: write timed out after {}s", **message,
             kWriteTimeLimit.count());
      } else if (!(connection->stop.IsSet() && ec == asio::error::operation_aborted)) {
        // (A write cut short because the reader already saw the subscriber
        // go is not a failure of its own.)
        Logf("error sending websocket message {}: {}", **message, ec.message());
      }
      break;
    }
  }

  // From here on nothing takes messages: fail any hand-over at once rather
  // than let the dispatcher wait on a writer that has left.
  channel->Close();
  CloseAbruptly(ws);
  Deregistration deregistration{subscriber};
  co_await closedSubscribers.Send(std::move(deregistration));
  connection->stop.Set();
}

}  // namespace quivane::server
