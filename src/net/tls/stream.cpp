// The streams' calls. Under TLS a read or write of the HTTP exchange tries
// the engine at once and waits on the socket only when the engine says so;
// a wait with a deadline runs a timer beside it, which cancels the wait
// when it fires first. The operations hold the engine (and so the socket)
// until they end, whatever happens to the stream that started them.
#include "net/tls/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>

namespace quivane::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

constexpr auto kWaitTuple = asio::as_tuple(asio::use_awaitable);

// A wait on the engine's socket that ends at `deadline` at the latest:
// then with beast::error::timeout, the socket closed (as Beast's stream
// does), so that the exchange is over.
template <typename Done>
void WaitFor(const std::shared_ptr<TlsEngine>& engine, tcp::socket::wait_type what,
             Steady::time_point deadline, Done done) {
  if (deadline == Steady::time_point::max()) {
    engine->socket().async_wait(
        what, [engine, done = std::move(done)](boost::system::error_code ec) mutable { done(ec); });
    return;
  }
  struct Timed {
    explicit Timed(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool expired = false;
  };
  auto timed = std::make_shared<Timed>(engine->socket().get_executor());
  timed->timer.expires_at(deadline);
  timed->timer.async_wait([engine, timed](boost::system::error_code ec) {
    if (ec) return;
    timed->expired = true;
    boost::system::error_code ignored;
    engine->socket().cancel(ignored);
  });
  engine->socket().async_wait(
      what, [engine, timed, done = std::move(done)](boost::system::error_code ec) mutable {
        timed->timer.cancel();
        if (timed->expired) {
          boost::system::error_code ignored;
          engine->socket().close(ignored);
          ec = boost::beast::error::timeout;
        }
        done(ec);
      });
}

// One read or write call of the HTTP exchange under TLS.
struct TlsCall {
  std::shared_ptr<TlsEngine> engine;
  Steady::time_point deadline;
  stream_internal::IoHandler handler;
  bool first = true;  // still inside the initiating call

  void Complete(boost::system::error_code ec, size_t n) {
    const asio::any_io_executor executor = handler.get_executor();
    auto finish = [handler = std::move(handler), ec, n]() mutable { handler(ec, n); };
    // Never from inside the initiating call, as Asio's operations do.
    if (first) {
      asio::post(executor, std::move(finish));
    } else {
      asio::dispatch(executor, std::move(finish));
    }
  }
};

void ReadTls(TlsCall call, asio::mutable_buffer buffer) {
  const IoResult read = call.engine->Read(static_cast<uint8_t*>(buffer.data()), buffer.size());
  if (read.error != asio::error::would_block) return call.Complete(read.error, read.bytes);
  auto engine = call.engine;
  const Steady::time_point deadline = call.deadline;
  WaitFor(engine, tcp::socket::wait_read, deadline,
          [call = std::move(call), buffer](boost::system::error_code ec) mutable {
            call.first = false;
            if (ec) return call.Complete(ec, 0);
            ReadTls(std::move(call), buffer);
          });
}

// Writes `pieces` (once taken, `taken` bytes of them) and completes once
// the engine has sent them all.
void WriteTls(TlsCall call, std::array<iovec, 16> pieces, size_t count, size_t taken) {
  IoResult wrote{taken, {}};
  if (taken == 0) wrote = call.engine->Write(pieces.data(), count);
  boost::system::error_code ec = wrote.error;
  if (!ec && call.engine->HasPendingOutput()) ec = call.engine->Flush();
  if (ec != asio::error::would_block) return call.Complete(ec, ec ? 0 : wrote.bytes);
  auto engine = call.engine;
  const Steady::time_point deadline = call.deadline;
  WaitFor(engine, tcp::socket::wait_write, deadline,
          [call = std::move(call), pieces, count,
           taken = wrote.bytes](boost::system::error_code waitError) mutable {
            call.first = false;
            if (waitError) return call.Complete(waitError, 0);
            WriteTls(std::move(call), pieces, count, taken);
          });
}

}  // namespace

void ClientStream::expires_after(std::chrono::nanoseconds limit) {
  if (tls_) {
    deadline_ = Steady::now() + std::chrono::duration_cast<Steady::duration>(limit);
  } else {
    plain_->expires_after(limit);
  }
}

void ClientStream::expires_at(Steady::time_point deadline) {
  if (tls_) {
    deadline_ = deadline;
  } else {
    plain_->expires_at(deadline);
  }
}

void ClientStream::expires_never() {
  if (tls_) {
    deadline_ = Steady::time_point::max();
  } else {
    plain_->expires_never();
  }
}

void ClientStream::close() {
  if (tls_) {
    tls_->CloseNotify();
    boost::system::error_code ignored;
    tls_->socket().close(ignored);
  } else {
    plain_->close();
  }
}

void ClientStream::StartRead(const stream_internal::MutableBuffers& buffers,
                             stream_internal::IoHandler handler) {
  if (!tls_) {
    plain_->async_read_some(buffers, std::move(handler));
    return;
  }
  // A read call fills one buffer: the first.
  ReadTls(TlsCall{tls_, deadline_, std::move(handler)},
          buffers.count > 0 ? buffers.items[0] : asio::mutable_buffer());
}

void ClientStream::StartWrite(const stream_internal::ConstBuffers& buffers,
                              stream_internal::IoHandler handler) {
  if (!tls_) {
    plain_->async_write_some(buffers, std::move(handler));
    return;
  }
  std::array<iovec, 16> pieces;
  for (size_t i = 0; i < buffers.count; ++i) {
    pieces[i] = {const_cast<void*>(buffers.items[i].data()), buffers.items[i].size()};
  }
  WriteTls(TlsCall{tls_, deadline_, std::move(handler)}, pieces, buffers.count, 0);
}

asio::awaitable<boost::system::error_code> ClientStream::Handshake(
    const TlsCredentials& credentials) {
  std::shared_ptr<TlsEngine> engine = tls_;
  auto wait = [&](tcp::socket::wait_type what) {
    return asio::async_initiate<decltype(kWaitTuple), void(boost::system::error_code)>(
        [&engine, what, deadline = deadline_](auto handler) {
          WaitFor(engine, what, deadline,
                  [handler = std::move(handler)](boost::system::error_code ec) mutable {
                    std::move(handler)(ec);
                  });
        },
        kWaitTuple);
  };
  // Nothing of OpenSSL's until the client has sent something: a
  // connection that stays silent costs its socket and this wait alone.
  {
    auto first = wait(tcp::socket::wait_read);
    auto [ec] = co_await std::move(first);
    if (ec) co_return ec;
  }
  std::shared_ptr<SSL_CTX> context = credentials.Current();
  if (!engine->Start(context.get())) co_return asio::error::no_memory;
  for (;;) {
    boost::system::error_code ec = engine->Handshake();
    if (ec && ec != asio::error::would_block) co_return ec;
    if (engine->HasPendingOutput()) ec = engine->Flush();
    if (ec == asio::error::would_block) {
      auto ready =
          wait(engine->HasPendingOutput() ? tcp::socket::wait_write : tcp::socket::wait_read);
      auto [waitError] = co_await std::move(ready);
      if (waitError) co_return waitError;
      continue;
    }
    if (ec) co_return ec;
    if (!engine->HasPendingOutput()) co_return boost::system::error_code();
  }
}

IoResult UpgradedStream::ReadNow(uint8_t* into, size_t room) {
  if (tls_) return tls_->Read(into, room);
  ssize_t n;
  do {
    n = ::recv(plain_->native_handle(), into, room, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return {static_cast<size_t>(n), {}};
  if (n == 0) return {0, asio::error::eof};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, asio::error::would_block};
  return {0, boost::system::error_code(errno, boost::system::system_category())};
}

IoResult UpgradedStream::WriteNow(const iovec* pieces, size_t count) {
  if (tls_) return tls_->Write(pieces, count);
  msghdr header{};
  header.msg_iov = const_cast<iovec*>(pieces);
  header.msg_iovlen = count;
  ssize_t written;
  do {
    written = ::sendmsg(plain_->native_handle(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (written < 0 && errno == EINTR);
  if (written >= 0) return {static_cast<size_t>(written), {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, asio::error::would_block};
  return {0, boost::system::error_code(errno, boost::system::system_category())};
}

}  // namespace quivane::net
