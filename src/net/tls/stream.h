// A client's connection as the server reads and writes it: plain TCP, or
// TLS over TCP. ClientStream carries the HTTP exchange (with its time
// limits), dispatching each read and write call (not each byte) on which
// of the two it holds; an upgraded connection becomes an UpgradedStream,
// which keeps of a plain connection only its socket, so that the plain path
// reads and writes the socket directly (its users branch once per call on
// tls()). Owned by the connection's task; I/O thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace quivane::net {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

namespace stream_internal {

// Starts the read or write on whichever of the two `self` holds.
template <typename Signature, typename Token, typename Plain, typename Tls, typename Start>
auto Dispatch(Plain* plain, Tls* tls, Token&& token, Start start) {
  return boost::asio::async_initiate<Token, Signature>(
      [plain, tls, start](auto handler) mutable {
        if (tls) {
          start(*tls, std::move(handler));
        } else {
          start(*plain, std::move(handler));
        }
      },
      token);
}

}  // namespace stream_internal

class ClientStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // A plain connection.
  explicit ClientStream(boost::asio::ip::tcp::socket socket) : plain_(std::move(socket)) {}
  // A TLS connection whose handshake is still to be made (Handshake).
  ClientStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context)
      : tls_(std::make_unique<TlsStream>(boost::beast::tcp_stream(std::move(socket)), context)) {}

  executor_type get_executor() { return tcp().get_executor(); }
  bool secure() const { return tls_ != nullptr; }
  TlsStream* tls() { return tls_.get(); }
  boost::asio::ip::tcp::socket& socket() { return tcp().socket(); }

  // The time limits of the HTTP exchange (Beast's tcp_stream), under TLS too.
  void expires_after(std::chrono::nanoseconds limit) { tcp().expires_after(limit); }
  void expires_at(std::chrono::steady_clock::time_point deadline) { tcp().expires_at(deadline); }
  void expires_never() { tcp().expires_never(); }
  void close() { tcp().close(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream_internal::Dispatch<void(boost::system::error_code, std::size_t)>(
        plain_ ? &*plain_ : nullptr, tls_.get(), std::forward<Token>(token),
        [buffers](auto& stream, auto handler) {
          stream.async_read_some(buffers, std::move(handler));
        });
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return stream_internal::Dispatch<void(boost::system::error_code, std::size_t)>(
        plain_ ? &*plain_ : nullptr, tls_.get(), std::forward<Token>(token),
        [buffers](auto& stream, auto handler) {
          stream.async_write_some(buffers, std::move(handler));
        });
  }

 private:
  friend class UpgradedStream;
  boost::beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer() : *plain_; }

  std::optional<boost::beast::tcp_stream> plain_;
  std::unique_ptr<TlsStream> tls_;
};

class UpgradedStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // A plain connection's socket.
  explicit UpgradedStream(boost::asio::ip::tcp::socket socket) : plain_(std::move(socket)) {}

  // Takes the connection out of `stream`, which is left empty: a plain one's
  // socket (its time limits are let go), a TLS one whole.
  explicit UpgradedStream(ClientStream&& stream) {
    if (stream.tls_) {
      tls_ = std::move(stream.tls_);
    } else {
      plain_.emplace(stream.plain_->release_socket());
      stream.plain_.reset();
    }
  }

  executor_type get_executor() { return socket().get_executor(); }
  // Null for a plain connection.
  TlsStream* tls() { return tls_.get(); }
  // The TCP socket itself: for shutting down and closing, for a plain
  // connection's own system calls, and for waiting on it.
  boost::asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer().socket() : *plain_; }

 private:
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::unique_ptr<TlsStream> tls_;
};

}  // namespace quivane::net
