// The subscribe endpoint: registers the connection's channel with the
// dispatcher, upgrades, and hands the socket to the connection's writer,
// which writes every message taken from the channel as one text message. A
// reader task makes the one read of a whole message the connection gets, so
// that control frames are answered (through the writer) and a departure is
// noticed. Runs on the I/O thread; the writer alone writes to the socket.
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
#include "server/subscriber_writer.h"
#include "server/ws_reader.h"
#include "utils/log.h"

namespace quivane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A subscriber only ever sends control frames worth answering; its reader
// needs no more room than the largest of them.
constexpr size_t kSubscriberReadBuffer = ws::ClientReader::kMinBuffer;

// What the handler and its reader share; the reader keeps it alive until its
// read has ended.
struct SubscriberConnection {
  explicit SubscriberConnection(std::shared_ptr<SubscriberChannel> channel)
      : channel(std::move(channel)) {
    stop.OnSet([this] {
      if (writer) writer->Stop();
    });
  }
  std::shared_ptr<SubscriberChannel> channel;
  StopSignal stop;
  std::shared_ptr<SubscriberWriter> writer;
};

// The one read of a subscriber connection: its outcome only tells whether
// the subscriber is still there. Control frames that come first are answered
// by the writer: a ping with a pong, a close with a close of the same code,
// after which the connection ends.
asio::awaitable<void> ReadOnce(std::shared_ptr<SubscriberConnection> connection) {
  SubscriberWriter& writer = *connection->writer;
  ws::ClientReader reader(writer.socket(), kSubscriberReadBuffer, kSubscriberReadBuffer);
  for (;;) {
    ws::ReadOutcome read = co_await reader.Next();
    switch (read.kind) {
      case ws::ReadOutcome::kMessage:
        co_return;  // a message from a subscriber is dropped
      case ws::ReadOutcome::kPing:
        writer.QueuePong(std::move(read.payload));
        continue;
      case ws::ReadOutcome::kClose:
        writer.QueueCloseAndEnd(read.closeCode);
        co_return;
      case ws::ReadOutcome::kFailed:
        if (!read.begun) {
          connection->stop.Set();
          co_return;
        }
        Logf("error reading subscriber message: {}, error: {}", read.payload,
             read.error.message());
        // Ends the writer loop; a report after it has left changes nothing.
        writer.Stop();
        co_return;
    }
  }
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
  auto connection = std::make_shared<SubscriberConnection>(channel);
  if (std::chrono::steady_clock::now() > request.deadline) connection->stop.Set();

  Registration registration{subscriber};
  co_await newSubscribers.Send(std::move(registration));

  if (Error err = co_await Upgrade(request)) {
    Logf("websocket upgrade error: {}", err.text());
    CloseAbruptly(request.stream.socket());
    channel->Close();
    Deregistration deregistration{subscriber};
    co_await closedSubscribers.Send(std::move(deregistration));
    connection->stop.Set();
    co_return;
  }
  connection->writer = std::make_shared<SubscriberWriter>(ReleaseSocket(request.stream), channel);
  // What the request held is not needed while the connection lives on.
  request.request = {};
  request.buffer = {};
  if (connection->stop.IsSet()) connection->writer->Stop();
  connection->writer->Start();
  SpawnLogged(io_, ReadOnce(connection), "subscriber reader");
  if (isPersistent_) {
    // The task keeps the connection (and so its stop signal) alive.
    std::shared_ptr<void> keepAlive = connection;
    SpawnLogged(io_,
                listenForMessagesFromQueue(std::move(keepAlive), connection->stop, channel,
                                           subscriberId, type),
                "delivery task");
  }

  // The writer loop: the writer takes and writes messages until the stop
  // signal, the reader's report, a failed write or an answered close ends it.
  co_await connection->writer->Wait();

  // From here on nothing takes messages: fail any hand-over at once rather
  // than let the dispatcher wait on a writer that has left.
  channel->Close();
  connection->writer->CloseSocket();
  Deregistration deregistration{subscriber};
  co_await closedSubscribers.Send(std::move(deregistration));
  connection->stop.Set();
}

}  // namespace quivane::server
