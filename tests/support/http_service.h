// A real HTTP/1.1 service on 127.0.0.1 for tests: it answers every request
// through a handler the test gives and records what it received. The test
// owns the service; the destructor stops listening and joins every thread.
// Handlers run on the service's own threads, one per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quivane::testing {

// One request as the service received it.
struct HttpRequestRecord {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// What the handler answers. `delay` is waited after the request was recorded
// and before the answer is written; only that connection waits.
struct HttpReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
};

class LocalHttpService {
 public:
  // Called on a connection's thread, possibly on several at once.
  using Handler = std::function<HttpReply(const HttpRequestRecord&)>;

  // Starts listening on 127.0.0.1 at a port the system chooses, at once.
  explicit LocalHttpService(Handler handler);
  // Stops listening, cuts open connections short (pending delays included)
  // and joins every thread.
  ~LocalHttpService();

  LocalHttpService(const LocalHttpService&) = delete;
  LocalHttpService& operator=(const LocalHttpService&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const;
  // Every request received so far, in the order received. Thread-safe.
  std::vector<HttpRequestRecord> requests() const;
  // Waits until at least `count` requests were received or `timeout` passed;
  // true when they were.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until the service's own threads hold no lock: the accept loop is
  // waiting in accept() and every connection that ended has its thread
  // joined. Call it before a fork() (a child that inherits a lock held by a
  // thread that does not exist in it waits on it for ever); connections
  // still open keep their threads, so close them first.
  void WaitUntilQuiet();

 private:
  struct State;
  struct Connection;
  void acceptLoop();
  void serveConnection(std::shared_ptr<Connection> connection);

  Handler handler_;
  std::unique_ptr<State> state_;
  std::thread acceptor_thread_;
};

}  // namespace quivane::testing
