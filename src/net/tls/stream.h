// A client's connection as the server reads and writes it: plain TCP, or
// TLS over TCP through the connection's TlsEngine. ClientStream carries the
// HTTP exchange (with its time limits), dispatching each read and write call
// (not each byte) on which of the two it holds; the TLS handshake waits for
// the client's first bytes before anything of OpenSSL's is made. An upgraded
// connection becomes an UpgradedStream, which keeps of a plain connection
// only its socket: its users read and write it without waiting (ReadNow,
// WriteNow) and wait on the socket themselves, the same calls for both kinds.
// Owned by the connection's task; I/O thread only.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "net/tls/tls_credentials.h"
#include "net/tls/tls_engine.h"
#include "base/address_admission.h"

namespace quivane::net {

namespace stream_internal {

// Up to `Max` buffers of a caller's sequence, as one type whatever the
// caller's was. A read or write call may transfer less than it was given,
// so a longer sequence is cut, never lost.
template <typename Buffer, std::size_t Max>
struct BufferList {
  std::array<Buffer, Max> items;
  std::size_t count = 0;
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }
  using value_type = Buffer;
};

using MutableBuffers = BufferList<boost::asio::mutable_buffer, 8>;
using ConstBuffers = BufferList<boost::asio::const_buffer, 16>;

template <typename List, typename Buffers>
List TakeBuffers(const Buffers& buffers) {
  List list;
  auto end = boost::asio::buffer_sequence_end(buffers);
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != end && list.count < list.items.size(); ++it) {
    typename List::value_type buffer(*it);
    if (buffer.size() > 0) list.items[list.count++] = buffer;
  }
  return list;
}

// A read or write call's handler behind one type. Not Asio's
// any_completion_handler: its executor cannot be asked for non-blocking
// execution in this Boost, which Beast's operations need. This one keeps
// the handler's own executor (as the connection's any_io_executor) and
// its cancellation slot.
class IoHandler {
 public:
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  template <typename Handler>
  IoHandler(Handler handler, const executor_type& fallback)
      : executor_(boost::asio::get_associated_executor(handler, fallback)),
        slot_(boost::asio::get_associated_cancellation_slot(handler)),
        call_(std::make_unique<Call<Handler>>(std::move(handler))) {}

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(boost::system::error_code ec, std::size_t transferred) {
    CallBase* call = call_.get();
    call->Complete(std::move(call_), ec, transferred);
  }

 private:
  struct CallBase {
    virtual ~CallBase() = default;
    // Frees `self` (this) before calling the handler, as Asio does.
    virtual void Complete(std::unique_ptr<CallBase> self, boost::system::error_code ec,
                          std::size_t transferred) = 0;
  };
  template <typename Handler>
  struct Call final : CallBase {
    explicit Call(Handler h) : handler(std::move(h)) {}
    void Complete(std::unique_ptr<CallBase> self, boost::system::error_code ec,
                  std::size_t transferred) override {
      Handler local(std::move(handler));
      self.reset();
      std::move(local)(ec, transferred);
    }
    Handler handler;
  };

  executor_type executor_;
  cancellation_slot_type slot_;
  std::unique_ptr<CallBase> call_;
};

}  // namespace stream_internal

class ClientStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // A plain connection.
  explicit ClientStream(boost::asio::ip::tcp::socket socket) : plain_(std::move(socket)) {}
  // A TLS connection whose handshake is still to be made (Handshake).
  struct Tls {};
  ClientStream(boost::asio::ip::tcp::socket socket, Tls)
      : tls_(std::make_shared<TlsEngine>(std::move(socket))) {}

  executor_type get_executor() { return socket().get_executor(); }
  bool secure() const { return tls_ != nullptr; }
  boost::asio::ip::tcp::socket& socket() { return tls_ ? tls_->socket() : plain_->socket(); }

  // The time limits of the HTTP exchange (Beast's tcp_stream), under TLS
  // the same: an operation still waiting at the deadline ends with
  // beast::error::timeout and the socket closed.
  void expires_after(std::chrono::nanoseconds limit);
  void expires_at(std::chrono::steady_clock::time_point deadline);
  void expires_never();
  // Closes the socket, under TLS after a close_notify.
  void close();
  // Under TLS: tells the peer, once, that this side closes (close_notify).
  void CloseNotify() {
    if (tls_) tls_->CloseNotify();
  }

  // The server's side of the TLS handshake, within the time limit: waits
  // for the client's first bytes, then makes the engine's SSL object with
  // the context `credentials` hold at that moment, and sends the last of
  // the handshake (session tickets included) before it completes.
  boost::asio::awaitable<boost::system::error_code> Handshake(const TlsCredentials& credentials);

  // The HTTP exchange's composed operations (Beast's reads and writes, each
  // with its own handler types) call these. The handler is type-erased here,
  // so that the plain and TLS operations beneath are compiled once, in
  // stream.cpp, instead of once per caller and per stream kind: at the cost
  // of an allocation per call, on the exchange before the upgrade only.
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          StartRead(stream_internal::TakeBuffers<stream_internal::MutableBuffers>(b),
                    stream_internal::IoHandler(std::move(handler), get_executor()));
        },
        token, buffers);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          StartWrite(stream_internal::TakeBuffers<stream_internal::ConstBuffers>(b),
                     stream_internal::IoHandler(std::move(handler), get_executor()));
        },
        token, buffers);
  }

 private:
  friend class UpgradedStream;
  void StartRead(const stream_internal::MutableBuffers& buffers,
                 stream_internal::IoHandler handler);
  void StartWrite(const stream_internal::ConstBuffers& buffers, stream_internal::IoHandler handler);

  std::optional<boost::beast::tcp_stream> plain_;
  std::shared_ptr<TlsEngine> tls_;
  // Under TLS: when the exchange's operations time out (max: never).
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();

 public:
  // The connection's place under its address's count (see
  // AddressAdmission), carried with the connection to its end.
  AddressTicket ticket;
};

class UpgradedStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // A plain connection's socket.
  explicit UpgradedStream(boost::asio::ip::tcp::socket socket) : plain_(std::move(socket)) {}

  // Takes the connection out of `stream`, which is left empty: a plain one's
  // socket (its time limits are let go), a TLS one's engine.
  explicit UpgradedStream(ClientStream&& stream) {
    if (stream.tls_) {
      tls_ = std::move(stream.tls_);
    } else {
      plain_.emplace(stream.plain_->release_socket());
      stream.plain_.reset();
    }
    ticket = std::move(stream.ticket);
  }

  executor_type get_executor() { return socket().get_executor(); }
  bool secure() const { return tls_ != nullptr; }
  // The TCP socket itself: for shutting down and closing, and for waiting
  // on it.
  boost::asio::ip::tcp::socket& socket() { return tls_ ? tls_->socket() : *plain_; }

  // Reads what has arrived, without waiting: bytes (decrypted under TLS),
  // would_block, eof once the peer has closed, or the failure.
  IoResult ReadNow(uint8_t* into, size_t room);

  // Writes without waiting. Plain: what the socket takes of the pieces
  // (fewer bytes than offered: it is full). TLS: up to one record of them,
  // all taken, sent as far as the socket takes it; the rest waits in the
  // engine (HasPendingOutput) until FlushNow sends it. would_block: nothing
  // taken, wait until the socket is writable.
  IoResult WriteNow(const iovec* pieces, size_t count);

  // Under TLS: whether written bytes wait for the socket, and sending them
  // (would_block while some still wait). Plain: never any.
  bool HasPendingOutput() const { return tls_ && tls_->HasPendingOutput(); }
  // Under TLS: tells the peer, once, that this side closes (close_notify),
  // before the socket is shut down. Plain: nothing.
  void CloseNotify() {
    if (tls_) tls_->CloseNotify();
  }
  boost::system::error_code FlushNow() {
    return tls_ ? tls_->Flush() : boost::system::error_code();
  }

  // Calls `handler(error_code)` once ReadNow would find something: at
  // once (posted) when the engine holds readable bytes already, else when
  // the socket is readable.
  template <typename Handler>
  void AsyncWaitReadable(Handler&& handler) {
    if (tls_ && tls_->HasBufferedInput()) {
      boost::asio::post(socket().get_executor(),
                        [handler = std::forward<Handler>(handler)]() mutable {
                          std::move(handler)(boost::system::error_code());
                        });
      return;
    }
    socket().async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Handler>(handler));
  }

 private:
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::shared_ptr<TlsEngine> tls_;

 public:
  AddressTicket ticket;  // as ClientStream's
};

}  // namespace quivane::net
