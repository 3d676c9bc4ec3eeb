// The publish endpoint: every WebSocket message of a publisher becomes an
// Event of the path's type, handed to the dispatcher; the publisher then
// pauses one server interval. Runs on the I/O thread; the handler is the only
// task that reads, writes (pongs, the close answer) or closes its connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/http_connection.h"
#include "server/server.h"
#include "server/stop_signal.h"
#include "server/ws_frames.h"
#include "server/ws_reader.h"
#include "utils/log.h"

namespace quivane::server {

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

asio::awaitable<void> Server::sendMessage(HttpConnection connection, std::string messageType) {
  auto self = shared_from_this();
  StopSignal stop;
  // A request whose time limit passed before it got here (a slow gate) is
  // upgraded and then closed at once.
  if (std::chrono::steady_clock::now() > connection.deadline) stop.Set();

  if (Error err = co_await Upgrade(connection)) {
    Logf("websocket upgrade error: {}", err.text());
    CloseAbruptly(connection.stream.socket());
    co_return;
  }
  // From here on the connection is read and answered by our own framing.
  tcp::socket socket = ReleaseSocket(connection.stream);
  connection.request = {};
  connection.buffer = {};

  ws::ClientReader reader(socket, kPublisherInitialReadBuffer, kPublisherMaxReadBuffer);
  asio::steady_timer pause(io_);
  while (!stop.IsSet()) {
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
      stop.Set();
      continue;
    }
    if (read.kind == ws::ReadOutcome::kFailed) {
      if (read.begun) {
        Logf("error receiving websocket message {}: {}", read.payload, read.error.message());
        break;
      }
      stop.Set();  // the publisher went away between messages
      continue;
    }
    Event event{messageType, MakeMessage(std::move(read.payload))};
    // Most events are taken at once; only a busy dispatcher costs a wait.
    if (!notifier.TrySend(event)) co_await notifier.Send(std::move(event));
    if (serverInterval_ > Duration::zero()) {
      pause.expires_after(serverInterval_);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  CloseAbruptly(socket);
}

}  // namespace quivane::server
