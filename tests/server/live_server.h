// Runs a real server in the test process on 127.0.0.1 at a free port, its
// io_context on a thread of its own, for the life of the fixture.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "pubsub/dispatcher.h"
#include "server/server.h"
#include "base/blocking_pool.h"
#include "support/poll.h"

namespace quivane::testing {

class LiveServer {
 public:
  explicit LiveServer(std::chrono::nanoseconds interval = server::ServerOptions{}.interval,
                      std::string authUrl = "", bool persistent = false,
                      uint64_t ttl = server::ServerOptions{}.ttlSeconds,
                      std::string queueName = server::ServerOptions{}.queueName)
      : LiveServer([&] {
          server::ServerOptions options;
          options.interval = interval;
          options.authUrl = std::move(authUrl);
          options.persistent = persistent;
          options.ttlSeconds = ttl;
          options.queueName = std::move(queueName);
          return options;
        }()) {}

  // With options.metricsAddr given, the metrics listener serves on
  // 127.0.0.1 at a free port too (metricsPort()).
  explicit LiveServer(server::ServerOptions options) {
    const std::string metricsAddr = options.metricsAddr;
    auto [server, err] = server::Server::NewServer(io_, std::move(options));
    if (err) throw std::runtime_error(err.text());
    server_ = server;
    auto [bound, listenErr] = server_->Listen("127.0.0.1", 0);
    if (listenErr) throw std::runtime_error(listenErr.text());
    port_ = bound;
    if (!metricsAddr.empty()) {
      auto [metricsBound, metricsErr] = server_->ListenMetrics("127.0.0.1", 0);
      if (metricsErr) throw std::runtime_error(metricsErr.text());
      metricsPort_ = metricsBound;
    }
    std::promise<void> ranOut;
    ranOut_ = ranOut.get_future();
    thread_ = std::thread([this, ranOut = std::move(ranOut)]() mutable {
      io_.run();
      ranOut.set_value();
    });
  }

  ~LiveServer() {
    // Every task of the server ends before the io_context goes: a task
    // parked on one of the server's own objects (an inbox, a writer) rather
    // than on the io_context would otherwise never free its frame, nor the
    // server it keeps alive.
    boost::asio::post(io_, [this] { server_->Stop(); });
    if (ranOut_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the server's tasks did not end within 10 s of its Stop";
      io_.stop();
    }
    thread_.join();
    // Blocking work still under way posts its result to io_: let it finish.
    if (!PollUntil([] { return BlockingJobsInFlight() == 0; }, std::chrono::seconds(10),
                   std::chrono::milliseconds(1))) {
      ADD_FAILURE() << "blocking work still under way 10 s after the server's Stop";
    }
    server_->TEST_ReleaseStore();
  }

  uint16_t port() const { return port_; }
  uint16_t metricsPort() const { return metricsPort_; }

  // Runs `work` on the server's thread and returns its result.
  template <typename F>
  auto OnServerThread(F work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Persistent mode: the delivery tasks so far that have subscribed their
  // id (each connection's, right after its upgrade).
  uint64_t DeliveriesBegun() {
    return OnServerThread([this] { return server_->TEST_DeliveriesBegun(); });
  }

  server::Server& server() { return *server_; }

 private:
  boost::asio::io_context io_{1};
  std::shared_ptr<server::Server> server_;
  uint16_t port_ = 0;
  uint16_t metricsPort_ = 0;
  std::future<void> ranOut_;  // ready once io_ has run out of work
  std::thread thread_;
};

}  // namespace quivane::testing
