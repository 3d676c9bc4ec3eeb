// The health checks behind the metrics port's "/healthz": named checks
// (the listener, the store in persistent mode, and whatever a mode adds,
// such as Redis in cluster mode), each asked in turn with a time limit.
// I/O thread only; owns the checks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace quivane::server {

// One check: an empty error when the part answers, otherwise why not. A
// check may take as long as it likes: its caller stops waiting at the time
// limit (the check still runs to its end, so it must hold what it uses).
using HealthCheck = std::function<boost::asio::awaitable<Error>()>;

class HealthChecks {
 public:
  // A check that does not answer within `timeLimit` is reported down.
  HealthChecks(boost::asio::any_io_executor executor, std::chrono::nanoseconds timeLimit)
      : executor_(std::move(executor)), timeLimit_(timeLimit) {}

  // Adds a check named `name` (the reason reads "<name>: <error>").
  void Add(std::string name, HealthCheck check);

  // Runs every check; an empty error when all answer, otherwise the
  // reasons of those that did not, joined by "; ".
  boost::asio::awaitable<Error> Run() const;

 private:
  struct Named {
    std::string name;
    HealthCheck check;
  };

  boost::asio::any_io_executor executor_;
  std::chrono::nanoseconds timeLimit_;
  std::vector<Named> checks_;
};

// Runs `check` with a time limit: its error, or "no answer within <limit>"
// when it does not finish in time (it then runs on, unawaited).
boost::asio::awaitable<Error> RunWithTimeLimit(boost::asio::any_io_executor executor,
                                               HealthCheck check,
                                               std::chrono::nanoseconds timeLimit);

}  // namespace quivane::server
