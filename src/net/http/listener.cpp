// The accept loop. Out of descriptors, every connection waiting in the
// backlog is taken with a spare descriptor and closed at once, so clients
// are refused as they arrive; with none waiting the loop sleeps until the
// listening socket is readable, so it never spins. Other failed accepts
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
#include <vector>

#include "base/log.h"
#include "base/spawn.h"

namespace quivane::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// After a failed accept other than running out of descriptors (out of
// memory, for one), the loop waits this long, doubling up to the maximum.
constexpr std::chrono::milliseconds kFirstAcceptBackoff{5};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

}  // namespace

size_t ReserveSocketStates(asio::io_context& io, size_t count) {
  std::vector<tcp::socket> held;
  held.reserve(count);
  while (held.size() < count) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    boost::system::error_code ec;
    held.emplace_back(io);
    held.back().assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      held.pop_back();
      break;
    }
  }
  return held.size();  // closed here: their states go to the pool
}

Listener::Listener(asio::any_io_executor executor, SocketHandler onAccept)
    : executor_(std::move(executor)), onAccept_(std::move(onAccept)), spare_(OpenSpare()) {}

Listener::~Listener() {
  if (spare_ >= 0) ::close(spare_);
}

Listener::Refusal Listener::RefuseOne() {
  if (spare_ < 0) spare_ = OpenSpare();
  if (spare_ < 0) return Refusal::kNoSpare;
  ::close(spare_);
  spare_ = -1;
  int refused = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  const int acceptError = errno;
  if (refused >= 0) ::close(refused);
  spare_ = OpenSpare();
  if (refused >= 0 || acceptError == ECONNABORTED) return Refusal::kRefused;
  if (acceptError == EAGAIN || acceptError == EWOULDBLOCK) return Refusal::kNoneWaiting;
  return Refusal::kNoSpare;  // another thread took the freed descriptor first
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
  // RefuseOne's own accept must find an empty backlog, not wait on it.
  if (acceptor->native_non_blocking(true, ec); ec) {
    return {0, FormatError("listen tcp {}: {}", where, ec.message())};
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
  bool refusing = false;                // logged once per run of refusals
  boost::system::error_code lastError;  // logged once per run of other failures
  while (acceptor_ && acceptor_->is_open()) {
    auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
      if (!refusing) {
        Logf("http: Accept error: {}; refusing new connections until descriptors free up",
             OwnText(ec.message()));
        refusing = true;
      }
      Refusal refusal;
      while ((refusal = RefuseOne()) == Refusal::kRefused) {
      }
      if (refusal == Refusal::kNoneWaiting) {
        // Out of descriptors, accept fails at once whether or not a client
        // waits: sleep until one arrives instead.
        delay = std::chrono::milliseconds(0);
        co_await acceptor_->async_wait(tcp::acceptor::wait_read,
                                       asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // Without a spare the waiting client cannot be taken: wait a little,
      // growing, as for the failures below.
    }
    if (ec) {
      delay = delay.count() == 0 ? kFirstAcceptBackoff : std::min(delay * 2, kMaxAcceptBackoff);
      if (!refusing && ec != lastError) {
        Logf("http: Accept error: {}; retrying in {}ms", OwnText(ec.message()), delay.count());
        lastError = ec;
      }
      backoff.expires_after(delay);
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    delay = std::chrono::milliseconds(0);
    lastError.clear();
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
