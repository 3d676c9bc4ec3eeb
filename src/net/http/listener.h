// The listener: accepts TCP connections on one address and hands each
// socket on. Owned by the server; its accept loop keeps it alive while it
// runs. I/O thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/errors.h"

namespace quivane::net {

// Asio's reactor keeps a state for every descriptor it has served (about
// 170 bytes), in a pool it never frees: made one by one as connections
// arrive, they end up one per page of the heap, between the memory those
// connections used, and after a burst closes nothing of that memory can go
// back to the system. This makes `count` of them at once, side by side, for
// the connections that follow on `io` to take, by registering as many
// fresh sockets there and closing them. Returns how many were made (fewer
// when descriptors run short). Call on `io`'s thread.
size_t ReserveSocketStates(boost::asio::io_context& io, size_t count);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using SocketHandler = std::function<void(boost::asio::ip::tcp::socket)>;

  Listener(boost::asio::any_io_executor executor, SocketHandler onAccept);
  ~Listener();

  // Binds to address:port and starts accepting. Returns the bound port, or
  // the error as the system reports it ("listen tcp 0.0.0.0:8080: bind:
  // address already in use").
  Result<uint16_t> Listen(const std::string& address, uint64_t port);

  // Stops accepting; connections already handed on are not touched.
  void Stop();

  // Whether it accepts (bound and not stopped).
  bool listening() const { return acceptor_ && acceptor_->is_open(); }

 private:
  boost::asio::awaitable<void> Accept();

  enum class Refusal {
    kRefused,      // a waiting connection was taken and closed (or had gone)
    kNoneWaiting,  // the backlog is empty
    kNoSpare,      // no descriptor to take one with, not even the spare
  };
  // Out of descriptors: frees the spare one to take the waiting connection
  // and close it at once (the client sees the connection end instead of
  // waiting in the backlog), then takes the spare back.
  Refusal RefuseOne();

  boost::asio::any_io_executor executor_;
  SocketHandler onAccept_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  int spare_ = -1;  // a descriptor held in reserve for RefuseOne
};

}  // namespace quivane::net
