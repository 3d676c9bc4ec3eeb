// The metrics port's HTTP session: plain HTTP/1.1 with keep-alive, no
// upgrade. GET (or HEAD) "/metrics" answers the text the metrics source
// gives, "/healthz" answers 200 "ok" or 503 with the reason the health
// source gives; every other path answers 404, as on the main port. I/O
// thread only; owns the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "base/errors.h"

namespace quivane::net {

struct MetricsEndpoints {
  // The exposition in the Prometheus text format.
  std::function<boost::asio::awaitable<std::string>()> metrics;
  // Empty error: healthy; otherwise its text is the reason answered.
  std::function<boost::asio::awaitable<Error>()> health;
  // Reading a request and writing its answer must each finish within this
  // (the server's requestTimeLimit).
  std::chrono::nanoseconds requestTimeLimit{};
};

// The content type of the Prometheus text format.
inline constexpr const char* kPrometheusTextType = "text/plain; version=0.0.4; charset=utf-8";

// Serves `socket` until it closes. `endpoints` must outlive the task.
boost::asio::awaitable<void> RunMetricsSession(boost::asio::ip::tcp::socket socket,
                                               const MetricsEndpoints& endpoints);

}  // namespace quivane::net
