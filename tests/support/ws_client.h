// A WebSocket client for tests, over loopback: connects (or records the HTTP
// refusal), sends text, binary and close frames, and receives with a time
// limit. Each client runs its own io_context on the calling thread only while
// one of its calls runs; one thread per client.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quivane::testing {

using namespace std::chrono_literals;

// An HTTP answer as the client saw it.
struct HttpAnswer {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class WsClient {
 public:
  // Connects to 127.0.0.1:port and upgrades `target`. nullptr when the
  // upgrade is refused; the refusal's answer is stored in `*refusal`.
  static std::unique_ptr<WsClient> Connect(uint16_t port, const std::string& target,
                                           HttpAnswer* refusal = nullptr,
                                           std::chrono::milliseconds timeout = 5s,
                                           int receiveBufferBytes = 0,
                                           const std::string& protocol = "");
  // The same, offering the subprotocol `protocol` (Sec-WebSocket-Protocol);
  // protocol() then tells which one the server chose.
  static std::unique_ptr<WsClient> ConnectOffering(uint16_t port, const std::string& target,
                                                   const std::string& protocol,
                                                   HttpAnswer* refusal = nullptr,
                                                   int receiveBufferBytes = 0);
  ~WsClient();

  // The Sec-WebSocket-Protocol of the server's 101 answer; empty: none.
  const std::string& protocol() const { return protocol_; }

  bool SendText(std::string_view text);
  bool SendBinary(std::string_view bytes);
  // Sends the first part of a fragmented message (not its end).
  bool SendFragment(std::string_view bytes);
  // Sends a close frame with `code`.
  bool Close(uint16_t code);
  // Sends a ping and waits for its pong: true once it came, so the server
  // has read every frame sent before the ping. False on a time-out, the end
  // of the connection, or a message that came first (it waits for the next
  // Receive): meant for a publisher, which is sent no messages.
  bool Ping(std::chrono::milliseconds timeout = 5s);

  // The next message, or nullopt when none came within `timeout` or the
  // connection ended (see closed()). A read left waiting by a time-out is
  // continued by the next call.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = 5s);
  // Reads one frame straight from the socket, bypassing the WebSocket
  // layer's checks (it refuses text that is not UTF-8). Use it only on a
  // client that has never called Receive(): the WebSocket layer reads ahead,
  // so the bytes of a frame that came with an earlier one may sit in its
  // buffer, where this read never looks.
  struct RawFrame {
    int opcode = 0;
    bool fin = false;
    std::string payload;
  };
  std::optional<RawFrame> ReceiveRawFrame(std::chrono::milliseconds timeout = 5s);

  // Whether the last received message was a text message.
  bool lastWasText() const { return lastWasText_; }
  // Whether the connection has ended, and the close code the server sent.
  bool closed() const { return closed_; }
  std::optional<uint16_t> closeCode() const { return closeCode_; }

  // Drops the TCP connection without a close frame.
  void Abort();
  // Stops reading from the socket for good (the server's writes back up).
  boost::asio::ip::tcp::socket& socket() { return ws_.next_layer(); }

 private:
  WsClient();
  // Starts a read of the next message, unless one is under way.
  void StartRead();
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  bool readPending_ = false;
  bool readDone_ = false;
  boost::beast::error_code readError_;
  bool lastWasText_ = false;
  std::string protocol_;
  bool closed_ = false;
  std::optional<uint16_t> closeCode_;
};

// Sends raw request bytes to 127.0.0.1:port and returns the first answer
// (status 0 when none came within `timeout`).
HttpAnswer RawHttpExchange(uint16_t port, const std::string& request,
                           std::chrono::milliseconds timeout = 5s);

// The value of `series` in a scrape of /metrics on `port`; -1 when missing.
double ScrapeMetric(uint16_t port, const std::string& series);

// A port on 127.0.0.1 that nothing listens on right now.
uint16_t FreePort();

}  // namespace quivane::testing
