// The accept loop. Out of descriptors, the connection waiting in the
// backlog is taken with a spare descriptor and closed at once, so clients
// are refused quickly and the loop never spins on it; other failed accepts
// (out of memory) wait a little, growing.
#include "net/http/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/log.h"
#include "base/spawn.h"

namespace quivane::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

Listener::Listener(asio::any_io_executor executor, SocketHandler onAccept)
    : executor_(std::move(executor)), onAccept_(std::move(onAccept)), spare_(OpenSpare()) {}

Listener::~Listener() {
  if (spare_ >= 0) ::close(spare_);
}

bool Listener::RefuseOne() {
  if (spare_ < 0) spare_ = OpenSpare();
  if (spare_ < 0) return false;
  ::close(spare_);
  spare_ = -1;
  int refused = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (refused >= 0) ::close(refused);
  spare_ = OpenSpare();
  return refused >= 0;
}

Result<uint16_t> Listener::Listen(const std::string& address, uint64_t port) {
  std::string where = fmt::format("{}:{}", address, port);
  if (port > 65535) return {0, FormatError("listen tcp: address {}: invalid port", where)};
  boost::system::error_code ec;
  auto acceptor = std::make_unique<tcp::acceptor>(executor_);
  tcp::endpoint endpoint(asio::ip::make_address(address, ec), static_cast<uint16_t>(port));
  if (ec) return {0, FormatError("listen tcp {}: {}", where, ec.message())};
  if (acceptor->open(endpoint.protocol(), ec); ec) {
    return {0, FormatError("listen tcp {}: socket: {}", where, ec.message())};
  }
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor->bind(endpoint, ec); ec) {
    return {0, FormatError("listen tcp {}: bind: {}", where, ec.message())};
  }
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return {0, FormatError("listen tcp {}: listen: {}", where, ec.message())};
  }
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
  auto self = shared_from_this();
  asio::steady_timer backoff(executor_);
  std::chrono::milliseconds delay{0};
  bool refusing = false;  // logged once per run of refusals
  while (acceptor_ && acceptor_->is_open()) {
    auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
    if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && RefuseOne()) {
      if (!refusing) {
        Logf("http: Accept error: {}; refusing new connections until descriptors free up",
             OwnText(ec.message()));
        refusing = true;
      }
      continue;
    }
    if (ec) {
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      Logf("http: Accept error: {}; retrying in {}ms", OwnText(ec.message()), delay.count());
      backoff.expires_after(delay);
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    delay = std::chrono::milliseconds(0);
    if (refusing) {
      Logf("http: accepting connections again");
      refusing = false;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    onAccept_(std::move(socket));
  }
}

}  // namespace quivane::net
