#include "support/tls_ws_client.h"

#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quivane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TlsWsClient::TlsWsClient() : context_(ssl::context::tls_client), ws_(io_, context_) {}

TlsWsClient::~TlsWsClient() {
  beast::error_code ignored;
  ws_.next_layer().next_layer().close(ignored);
}

std::unique_ptr<TlsWsClient> TlsWsClient::Connect(uint16_t port, const std::string& target,
                                                  const std::string& authorityFile,
                                                  std::string* error) {
  auto fail = [error](const std::string& what, const beast::error_code& ec) {
    if (error) *error = what + ": " + ec.message();
    return nullptr;
  };
  std::unique_ptr<TlsWsClient> client(new TlsWsClient());
  beast::error_code ec;
  client->context_.load_verify_file(authorityFile, ec);
  if (ec) return fail("load_verify_file", ec);
  client->ws_.next_layer().set_verify_mode(ssl::verify_peer, ec);
  auto& socket = client->ws_.next_layer().next_layer();
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return fail("connect", ec);
  bool done = false;
  client->ws_.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  client->io_.run_for(std::chrono::seconds(10));
  if (!done) return fail("tls handshake", asio::error::timed_out);
  if (ec) {
    const long verified = SSL_get_verify_result(client->ws_.next_layer().native_handle());
    if (verified != X509_V_OK && error) {
      *error = std::string("tls handshake: ") + X509_verify_cert_error_string(verified);
      return nullptr;
    }
    return fail("tls handshake", ec);
  }
  done = false;
  client->ws_.async_handshake("127.0.0.1", target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  client->io_.restart();
  client->io_.run_for(std::chrono::seconds(10));
  if (!done) return fail("websocket handshake", asio::error::timed_out);
  if (ec) return fail("websocket handshake", ec);
  return client;
}

size_t TlsWsClient::CountRecordsCarrying(size_t plaintextBytes, std::chrono::milliseconds timeout) {
  if (SSL_version(ws_.next_layer().native_handle()) != TLS1_3_VERSION) return 0;
  auto& socket = ws_.next_layer().next_layer();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads exactly `n` bytes, within the deadline.
  auto readExactly = [&](size_t n, std::string& into) {
    into.resize(n);
    bool done = false;
    beast::error_code ec;
    asio::async_read(socket, asio::buffer(into), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    io_.restart();
    while (!done && io_.run_one_until(deadline) > 0) {
    }
    if (!done) {
      socket.cancel();
      io_.restart();
      io_.run();
    }
    return done && !ec;
  };
  constexpr size_t kRecordHeader = 5;
  constexpr size_t kRecordOverhead = 17;  // inner content type and AEAD tag
  size_t records = 0;
  size_t carried = 0;
  std::string header, body;
  while (carried < plaintextBytes) {
    if (!readExactly(kRecordHeader, header)) return 0;
    const size_t length = (static_cast<uint8_t>(header[3]) << 8) | static_cast<uint8_t>(header[4]);
    if (!readExactly(length, body)) return 0;
    if (header[0] != 23 || length < kRecordOverhead) continue;  // not application data
    ++records;
    carried += length - kRecordOverhead;
  }
  return records;
}

std::string TlsWsClient::PeerCommonName() {
  X509* cert = SSL_get1_peer_certificate(ws_.next_layer().native_handle());
  if (!cert) return "";
  char name[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof(name));
  X509_free(cert);
  return name;
}

bool TlsWsClient::SendText(std::string_view text) {
  beast::error_code ec;
  ws_.text(true);
  ws_.write(asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

std::optional<std::string> TlsWsClient::Receive(std::chrono::milliseconds timeout) {
  if (closed_) return std::nullopt;
  if (!readPending_) {
    buffer_.clear();
    readPending_ = true;
    readDone_ = false;
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      readError_ = ec;
      readDone_ = true;
    });
  }
  io_.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!readDone_ && io_.run_one_until(deadline) > 0) {
  }
  if (!readDone_) return std::nullopt;
  readPending_ = false;
  if (readError_) {
    closed_ = true;
    return std::nullopt;
  }
  return beast::buffers_to_string(buffer_.data());
}

}  // namespace quivane::testing
