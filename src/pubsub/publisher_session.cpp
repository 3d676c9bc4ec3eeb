// The publish endpoint. Messages are read with our own frame reader, many
// per read call, and answered control frames are written before the next
// read, so there is never more than one write in flight.
#include "pubsub/publisher_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/ws/frames.h"
#include "server/ws/frame_reader.h"
#include "base/log.h"

namespace quivane::pubsub {

namespace ws = server::ws;

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A publisher's reads start small, so that an idle publisher costs little,
// and grow for one that sends in bursts, so that one read system call brings
// in many messages.
constexpr size_t kPublisherInitialReadBuffer = 4 * 1024;
constexpr size_t kPublisherMaxReadBuffer = 64 * 1024;

// Answers a control frame. The handler waits for it before it reads on, so
// it is the only write in flight on the connection.
asio::awaitable<void> WriteControl(tcp::socket& socket, ws::Opcode opcode,
                                   const std::string& payload) {
  std::string frame(ws::kMaxServerHeader, '\0');
  frame.resize(
      ws::WriteServerHeader(reinterpret_cast<uint8_t*>(frame.data()), opcode, payload.size()));
  frame += payload;
  // A failed answer shows up as a failed read next.
  co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

PublisherSession::PublisherSession(server::HttpConnection connection, std::string messageType,
                                   Dispatcher& dispatcher, const SessionOptions& options)
    : connection_(std::move(connection)),
      messageType_(std::move(messageType)),
      dispatcher_(dispatcher),
      options_(options) {}

asio::awaitable<void> PublisherSession::Run() {
  server::HttpConnection& connection = connection_;
  // A request whose time limit passed before it got here (a slow gate) is
  // upgraded and then closed at once.
  bool stopped = std::chrono::steady_clock::now() > connection.deadline;

  if (Error err = co_await server::Upgrade(connection, options_.metrics)) {
    Logf("websocket upgrade error: {}", err.text());
    server::CloseAbruptly(connection.stream.socket());
    co_return;
  }
  // From here on the connection is read and answered by our own framing.
  tcp::socket socket = server::ReleaseSocket(connection.stream);
  OpenConnection open(options_.metrics ? &options_.metrics->publishersOpen : nullptr);
  Metrics* const metrics = options_.metrics;
  connection.request = {};
  connection.buffer = {};

  ws::ClientReader reader(socket, kPublisherInitialReadBuffer, kPublisherMaxReadBuffer);
  asio::steady_timer pause(socket.get_executor());
  while (!stopped) {
    ws::ReadOutcome read;
    while (!reader.Parse(read)) {
      if (!co_await reader.Fill(read)) break;
    }
    if (read.kind == ws::ReadOutcome::kPing) {
      co_await WriteControl(socket, ws::kPong, read.payload);
      continue;
    }
    if (read.kind == ws::ReadOutcome::kClose) {
      std::string answer = ws::ClosePayload(read.closeCode);
      co_await WriteControl(socket, ws::kClose, answer);
      stopped = true;
      continue;
    }
    if (read.kind == ws::ReadOutcome::kFailed) {
      if (read.begun) {
        Logf("error receiving websocket message {}: {}", read.payload, read.error.message());
        break;
      }
      stopped = true;  // the publisher went away between messages
      continue;
    }
    if (metrics) {
      metrics->messagesPublished.Increment();
      metrics->bytesPublished.Increment(static_cast<double>(read.payload.size()));
    }
    Event event{messageType_, MakeMessage(std::move(read.payload))};
    // Most events are taken at once; only a busy dispatcher costs a wait.
    if (!dispatcher_.TryPublish(event)) co_await dispatcher_.notifier.Send(std::move(event));
    if (options_.interval > std::chrono::nanoseconds::zero()) {
      pause.expires_after(options_.interval);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  server::CloseAbruptly(socket);
}

}  // namespace quivane::pubsub
