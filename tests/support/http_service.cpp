// The local HTTP test service: a blocking accept loop on its own thread and
// one thread per connection with synchronous Beast I/O, so a delayed answer
// on one connection never holds up another.
#include "support/http_service.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

namespace quivane::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Shared by the state's list and the connection's own thread, so the destructor can shut the
// socket down while that thread is blocked on it.
struct LocalHttpService::Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
};

struct LocalHttpService::State {
  // Synchronous operations only; nothing ever runs this context.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Written before the accept thread starts and not changed afterwards, so it is read without the
  // mutex.
  uint16_t port = 0;

  // Guards the fields below it; `changed` is notified after they change.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // new request, or stopping
  bool stopping = false;
  bool accepting = false;  // the accept loop is about to wait in accept()
  std::size_t ended = 0;   // connection threads that have returned
  std::vector<HttpRequestRecord> records;
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<std::thread> threads;
};

LocalHttpService::LocalHttpService(Handler handler)
    : handler_(std::move(handler)), state_(std::make_unique<State>()) {
  // Port 0 lets the system pick a free port, which is read back after the bind.
  tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(loopback.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(loopback);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Started last, because the loop uses the listening acceptor at once.
  acceptor_thread_ = std::thread([this] { acceptLoop(); });
}

LocalHttpService::~LocalHttpService() {
  {
    // Set under the mutex so that a thread between checking `stopping` and going to sleep cannot
    // miss the notification.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // Closing a listening socket does not wake a blocked accept on Linux; a
  // connection of our own does, and the loop then sees `stopping`.
  {
    boost::system::error_code ignored;
    tcp::socket wake(state_->io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port), ignored);
  }
  // Joined before the lists are taken: from here on no new connection or thread can be added.
  acceptor_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& connection : state_->connections) {
      boost::system::error_code ignored;
      // Makes a blocked read return, so the thread ends even if the client keeps its connection
      // open.
      connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    threads.swap(state_->threads);
  }
  // Joined without the mutex, which each ending thread still needs to count itself.
  for (auto& thread : threads) thread.join();
}

uint16_t LocalHttpService::port() const { return state_->port; }

std::string LocalHttpService::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

std::vector<HttpRequestRecord> LocalHttpService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

bool LocalHttpService::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts all requests since the service started, not since the last call; false means the
  // timeout passed first.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->records.size() >= count; });
}

void LocalHttpService::WaitUntilQuiet() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(state_->mutex);
    // There is no timeout: a client that keeps its connection open holds this up. With two threads
    // and one ended, 1 != 2 and the wait goes on.
    state_->changed.wait(
        lock, [&] { return state_->accepting && state_->ended == state_->threads.size(); });
    threads.swap(state_->threads);
    state_->connections.clear();
    // Reset together with the thread list, since the two are compared.
    state_->ended = 0;
  }
  for (auto& thread : threads) thread.join();
}

void LocalHttpService::acceptLoop() {
  for (;;) {
    auto connection = std::make_shared<Connection>(state_->io);
    {
      std::lock_guard lock(state_->mutex);
      state_->accepting = true;
    }
    state_->changed.notify_all();
    boost::system::error_code ec;
    state_->acceptor.accept(connection->socket, ec);
    // Held to the end of the pass, so checking `stopping` and adding the connection are one step.
    std::lock_guard lock(state_->mutex);
    state_->accepting = false;
    if (state_->stopping) break;
    if (ec) continue;
    state_->connections.push_back(connection);
    state_->threads.emplace_back([this, connection] {
      serveConnection(connection);
      {
        std::lock_guard ending(state_->mutex);
        ++state_->ended;
      }
      state_->changed.notify_all();
    });
  }
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

void LocalHttpService::serveConnection(std::shared_ptr<Connection> connection) {
  // Kept across requests, because a read may already take in bytes of the next one.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(connection->socket, buffer, request, ec);
    if (ec) return;

    HttpRequestRecord record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    record.body = request.body();
    for (const auto& field : request) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      // Names are lower-cased, so look up "content-type"; of a repeated header the last value
      // stays.
      record.headers[name] = std::string(field.value());
    }
    {
      std::lock_guard lock(state_->mutex);
      // Recorded before the handler runs, so WaitForRequests can return before the answer is sent.
      state_->records.push_back(record);
    }
    state_->changed.notify_all();

    // Called without the mutex on the connection's thread: handlers may run at the same time and
    // must guard what they share.
    HttpReply reply = handler_(record);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(state_->mutex);
      // Other notifications do not cut the delay short; stopping does, and the request then gets
      // no answer.
      if (state_->changed.wait_for(lock, reply.delay, [&] { return state_->stopping; })) return;
    }

    http::response<http::string_body> response(static_cast<http::status>(reply.status),
                                               request.version());
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = std::move(reply.body);
    response.keep_alive(request.keep_alive());
    // Sets the length header from the body, so it must follow the body's assignment.
    response.prepare_payload();
    http::write(connection->socket, response, ec);
    if (ec || !response.keep_alive()) {
      connection->socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
  }
}

}  // namespace quivane::testing
