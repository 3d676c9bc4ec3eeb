/*
 * Drives a Beast WebSocket stream over a loopback socket through plain blocking calls, and adds a
 * few one-shot HTTP and port helpers. Handshake, reads, pings and closes are asynchronous: their
 * handlers store the outcome, and the calling method runs the private io_context until it is there
 * or time is up. Ping and Receive share one read through StartRead, so a message that arrives
 * during a ping waits for Receive. A context that has run out of work counts as stopped, so it is
 * restarted before it runs again.
 */
#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>

namespace quivane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A header that comes more than once keeps its last value, as each pass overwrites the entry.
template <typename Fields>
HttpAnswer ToAnswer(const http::response<http::string_body, Fields>& response) {
  HttpAnswer answer;
  answer.status = static_cast<int>(response.result_int());
  answer.reason = std::string(response.reason());
  for (const auto& field : response) {
    answer.headers[Lower(field.name_string())] = std::string(field.value());
  }
  answer.body = response.body();
  return answer;
}

}  // namespace

WsClient::WsClient() : ws_(io_) {}

WsClient::~WsClient() { Abort(); }

std::unique_ptr<WsClient> WsClient::ConnectOffering(uint16_t port, const std::string& target,
                                                    const std::string& protocol,
                                                    HttpAnswer* refusal, int receiveBufferBytes) {
  return Connect(port, target, refusal, 5s, receiveBufferBytes, protocol);
}

// Only the upgrade is bound by `timeout`: the TCP connect before it is a plain blocking call, and
// its failure returns nullptr with `*refusal` untouched.
std::unique_ptr<WsClient> WsClient::Connect(uint16_t port, const std::string& target,
                                            HttpAnswer* refusal, std::chrono::milliseconds timeout,
                                            int receiveBufferBytes, const std::string& protocol) {
  std::unique_ptr<WsClient> client(new WsClient());
  if (!protocol.empty()) {
    // The decorator runs while the handshake request is built, so it must be set before
    // async_handshake.
    client->ws_.set_option(
        websocket::stream_base::decorator([protocol](websocket::request_type& request) {
          request.set(http::field::sec_websocket_protocol, protocol);
        }));
  }
  beast::error_code ec;
  if (receiveBufferBytes > 0) {
    // Set before connecting, so the window the server sees stays small.
    client->ws_.next_layer().open(tcp::v4());
    client->ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(receiveBufferBytes));
  }
  client->ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  websocket::response_type response;
  bool done = false;
  client->ws_.async_handshake(response, "127.0.0.1", target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  client->io_.run_for(timeout);
  if (!done || ec) {
    if (refusal) *refusal = ToAnswer(response);
    return nullptr;
  }
  client->protocol_ = std::string(response[http::field::sec_websocket_protocol]);
  return client;
}

bool WsClient::SendText(std::string_view text) {
  beast::error_code ec;
  ws_.text(true);
  ws_.write(asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

bool WsClient::SendBinary(std::string_view bytes) {
  beast::error_code ec;
  ws_.binary(true);
  ws_.write(asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool WsClient::SendFragment(std::string_view bytes) {
  beast::error_code ec;
  ws_.text(true);
  // With fin false the message stays open: the next SendText or SendBinary goes out as its
  // continuation and ends it.
  ws_.write_some(false, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool WsClient::Close(uint16_t code) {
  bool done = false;
  beast::error_code ec;
  // A close frame written while a read waits: the read then sees the echo.
  ws_.async_close(websocket::close_reason(code), [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  io_.restart();
  io_.run_for(5s);
  // A close that ended in an error still ends the connection, so the state is set before `ec` is
  // judged.
  if (done) {
    closed_ = true;
    closeCode_ = ws_.reason().code;
  }
  return done && !ec;
}

// Beast allows one read at a time, and buffer_ belongs to it. readPending_ stays set after the
// handler has run, until Receive takes the result, so a finished message is not cleared before it
// is taken.
void WsClient::StartRead() {
  if (readPending_) return;
  buffer_.clear();
  readPending_ = true;
  readDone_ = false;
  ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
    readError_ = ec;
    readDone_ = true;
  });
}

bool WsClient::Ping(std::chrono::milliseconds timeout) {
  if (closed_) return false;
  bool ponged = false;
  ws_.control_callback([&ponged](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ponged = true;
  });
  // The write may outlive this call (a time-out): its flag is shared.
  auto sent = std::make_shared<bool>(false);
  ws_.async_ping({}, [sent](beast::error_code ec) { *sent = !ec; });
  // The pong is seen by a read; one left pending goes on in Receive.
  StartRead();
  io_.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Ends when pong and write are both in, when a message or an error finishes the read first, or
  // at the deadline, where run_one_until returns 0.
  while (!(ponged && *sent) && !readDone_ && io_.run_one_until(deadline) > 0) {
  }
  // The callback refers to the local `ponged`, so it must go before this call returns.
  ws_.control_callback();
  return ponged && *sent;
}

std::optional<std::string> WsClient::Receive(std::chrono::milliseconds timeout) {
  if (closed_) return std::nullopt;
  StartRead();
  io_.restart();
  io_.run_for(timeout);
  if (!readDone_) return std::nullopt;
  readPending_ = false;
  // Any error ends the connection for this client, but only a close frame brings a close code.
  if (readError_) {
    closed_ = true;
    if (readError_ == websocket::error::closed) closeCode_ = ws_.reason().code;
    return std::nullopt;
  }
  lastWasText_ = ws_.got_text();
  return beast::buffers_to_string(buffer_.data());
}

// The time limit holds for each part on its own: the first two bytes, the extended length and the
// payload.
std::optional<WsClient::RawFrame> WsClient::ReceiveRawFrame(std::chrono::milliseconds timeout) {
  auto& socket = ws_.next_layer();
  std::string bytes;
  // Reads exactly `count` more bytes into `bytes`, within the time limit.
  auto readExactly = [&](size_t count) {
    size_t start = bytes.size();
    bytes.resize(start + count);
    bool done = false;
    beast::error_code ec;
    asio::async_read(socket, asio::buffer(bytes.data() + start, count),
                     [&](beast::error_code e, size_t) {
                       ec = e;
                       done = true;
                     });
    io_.restart();
    io_.run_for(timeout);
    // The pending read refers to `bytes` and to locals, so it is cancelled and its handler run
    // before they go.
    if (!done) {
      socket.cancel();
      io_.restart();
      io_.run();
    }
    return done && !ec;
  };
  if (!readExactly(2)) return std::nullopt;
  RawFrame frame;
  frame.fin = (static_cast<unsigned char>(bytes[0]) & 0x80) != 0;
  frame.opcode = static_cast<unsigned char>(bytes[0]) & 0x0f;
  uint64_t length = static_cast<unsigned char>(bytes[1]) & 0x7f;
  // Lengths up to 125 stand in the second byte; 126 means two more bytes follow and 127 eight,
  // high byte first. A payload of 300 comes as 126, 1, 44, and 1 << 8 | 44 is 300.
  size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (extra > 0) {
    if (!readExactly(extra)) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < extra; ++i)
      length = length << 8 | static_cast<unsigned char>(bytes[2 + i]);
  }
  size_t header = bytes.size();
  if (length > 0 && !readExactly(length)) return std::nullopt;
  frame.payload = bytes.substr(header);
  return frame;
}

void WsClient::Abort() {
  beast::error_code ignored;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws_.next_layer().close(ignored);
  io_.restart();
  // Closing cancels a waiting read; its handler writes to members, so it runs here while they
  // exist.
  io_.poll();
  closed_ = true;
}

HttpAnswer RawHttpExchange(uint16_t port, const std::string& request,
                           std::chrono::milliseconds timeout) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  bool done = false;
  http::async_read(socket, buffer, response, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  io.run_for(timeout);
  if (!done || ec) return {};
  return ToAnswer(response);
}

double ScrapeMetric(uint16_t port, const std::string& series) {
  HttpAnswer answer =
      RawHttpExchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::istringstream lines(answer.body);
  for (std::string line; std::getline(lines, line);) {
    // The space keeps longer names with the same start from matching: for `jobs`, the line `jobs
    // 12` yields 12 and `jobs_total 7` is passed over.
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

uint16_t FreePort() {
  asio::io_context io;
  // Port 0 lets the system choose; the acceptor closes on return, which frees the port for the
  // caller.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace quivane::testing
