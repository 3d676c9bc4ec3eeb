// The accept loop. A failed accept (out of descriptors or memory) waits a
// little, growing, instead of spinning.
#include "server/http/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/spawn.h"

namespace quivane::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Listener::Listener(asio::any_io_executor executor, SocketHandler onAccept)
    : executor_(std::move(executor)), onAccept_(std::move(onAccept)) {}

// The acceptor stays in a local until every step has worked, so a failed Listen leaves acceptor_
// as it was and the half-made socket closes on return.
Result<uint16_t> Listener::Listen(const std::string& address, uint64_t port) {
  std::string where = fmt::format("{}:{}", address, port);
  // Must come before the cast to uint16_t below, where 65536 would wrap to 0 and bind a port
  // chosen by the system.
  if (port > 65535) return {0, Errorf("listen tcp: address {}: invalid port", where)};
  boost::system::error_code ec;
  auto acceptor = std::make_unique<tcp::acceptor>(executor_);
  tcp::endpoint endpoint(asio::ip::make_address(address, ec), static_cast<uint16_t>(port));
  if (ec) return {0, Errorf("listen tcp {}: {}", where, ec.message())};
  if (acceptor->open(endpoint.protocol(), ec); ec) {
    return {0, Errorf("listen tcp {}: socket: {}", where, ec.message())};
  }
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor->bind(endpoint, ec); ec) {
    return {0, Errorf("listen tcp {}: bind: {}", where, ec.message())};
  }
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return {0, Errorf("listen tcp {}: listen: {}", where, ec.message())};
  }
  // Read back because for port 0 the system picks the port.
  uint16_t bound = acceptor->local_endpoint().port();
  acceptor_ = std::move(acceptor);
  SpawnLogged(executor_, Accept(), "listener");
  return {bound, {}};
}

void Listener::Stop() {
  if (acceptor_) {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }
}

asio::awaitable<void> Listener::Accept() {
  // Keeps the listener alive across the waits below, so it must be owned by a shared_ptr.
  auto self = shared_from_this();
  asio::steady_timer backoff(executor_);
  std::chrono::milliseconds delay{0};
  while (acceptor_ && acceptor_->is_open()) {
    auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    // Stop closes the acceptor, which aborts a pending accept; the is_open test catches an accept
    // that had already completed by then, and its socket is dropped.
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
    if (ec) {
      // Successive failures wait 5, 10, 20 and so on up to 640, then 1000 ms; one successful
      // accept starts again from 5.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      Logf("http: Accept error: {}; retrying in {}ms", ec.message(), delay.count());
      backoff.expires_after(delay);
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    delay = std::chrono::milliseconds(0);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    onAccept_(std::move(socket));
  }
}

}  // namespace quivane::server
