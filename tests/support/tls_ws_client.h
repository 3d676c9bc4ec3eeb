// A WebSocket client over TLS for tests, over loopback: trusts only the
// authority file it is given, so a certificate that is expired or signed by
// another authority fails its handshake. Like WsClient, it runs its own
// io_context on the calling thread only while one of its calls runs; one
// thread per client.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quivane::testing {

class TlsWsClient {
 public:
  // Connects to 127.0.0.1:port, makes the TLS handshake trusting only the
  // certificates in `authorityFile`, and upgrades `target`. nullptr on any
  // failure, whose reason goes to `*error`.
  static std::unique_ptr<TlsWsClient> Connect(uint16_t port, const std::string& target,
                                              const std::string& authorityFile,
                                              std::string* error = nullptr);
  ~TlsWsClient();

  // The common name of the certificate the server showed.
  std::string PeerCommonName();

  bool SendText(std::string_view text);
  // The next message, or nullopt when none came within `timeout` or the
  // connection ended (see closed()).
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool closed() const { return closed_; }

  // Reads the TLS 1.3 records that follow straight from the socket,
  // without decrypting them, until they carry `plaintextBytes` in all (each
  // record's length less its 17 bytes of type and tag); how many records
  // that took, or 0 after `timeout`. Only after the upgrade, with nothing
  // read since: the TLS layer must not hold bytes of these records.
  size_t CountRecordsCarrying(size_t plaintextBytes, std::chrono::milliseconds timeout);

 private:
  TlsWsClient();
  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> ws_;
  boost::beast::flat_buffer buffer_;
  bool readPending_ = false;
  bool readDone_ = false;
  boost::beast::error_code readError_;
  bool closed_ = false;
};

}  // namespace quivane::testing
