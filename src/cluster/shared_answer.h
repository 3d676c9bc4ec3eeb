// One question to Redis at a time, its answer shared: a health check asked
// again while the previous one still waits (Redis paused or slow) waits for
// that answer instead of queueing one more command on the connection, so
// checks during an outage cost nothing that piles up. I/O thread only; owns
// the state of the question in flight.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "base/errors.h"

namespace quivane::cluster {

class SharedAnswer {
 public:
  explicit SharedAnswer(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Asks `question` unless it is being asked already; either way, its
  // answer. The caller keeps this object alive while it waits.
  boost::asio::awaitable<Error> Ask(std::function<boost::asio::awaitable<Error>()> question) {
    if (std::shared_ptr<InFlight> asked = inFlight_) {
      co_await asked->answered.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return asked->answer.value_or(Error("stopped"));
    }
    auto asking = std::make_shared<InFlight>(executor_);
    inFlight_ = asking;
    auto op = question();
    Error answer = co_await std::move(op);
    asking->answer = answer;
    asking->answered.cancel();
    if (inFlight_ == asking) inFlight_.reset();
    co_return answer;
  }

 private:
  struct InFlight {
    explicit InFlight(boost::asio::any_io_executor executor) : answered(std::move(executor)) {
      answered.expires_at(boost::asio::steady_timer::time_point::max());
    }
    boost::asio::steady_timer answered;  // cancelled by the answer
    std::optional<Error> answer;
  };

  boost::asio::any_io_executor executor_;
  std::shared_ptr<InFlight> inFlight_;
};

}  // namespace quivane::cluster
