// The server's I/O threads: the first is the caller's own io_context (the
// dispatcher's thread, run by whoever made the server); each further one
// is an io_context run by a std::thread of its own from construction,
// kept alive by a work guard until Release. Owned by the server; made,
// released and joined on the first thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quivane::server {

class IoThreads {
 public:
  // `count` threads in all (at least 1), `home` being the first.
  IoThreads(boost::asio::io_context& home, size_t count);
  // Releases and joins the threads (those still running end once out of
  // work).
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  size_t size() const { return 1 + others_.size(); }
  boost::asio::io_context& at(size_t index) { return index == 0 ? home_ : others_[index - 1]->io; }

  // Lets the other threads end once they run out of work. Until the last
  // of them has, `home` keeps work too, so that whatever they still hand
  // to it (a deregistration, a hand-over under way) is run before its run()
  // returns. Twice is harmless.
  void Release();

 private:
  struct Other {
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  boost::asio::io_context& home_;
  std::vector<std::unique_ptr<Other>> others_;
  // Home's work while other threads run after Release; home thread only.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      homeGuard_;
  size_t running_ = 0;  // other threads not yet out of work since Release; home thread only
  bool released_ = false;
};

}  // namespace quivane::server
