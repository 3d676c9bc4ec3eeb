// Liveness of one upgraded connection: the reader marks every read as a sign
// of life; a timer pings a connection that has been silent for a while and
// ends one that stays silent for longer. Owned by the connection's session;
// I/O thread only. Costs one timer wake-up per ping interval, and a clock
// read per socket read.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace quivane::pubsub {

class Liveness : public std::enable_shared_from_this<Liveness> {
 public:
  // `ping` sends a ping; `dead` ends the connection (called once, after
  // which the watch is over).
  Liveness(boost::asio::any_io_executor executor, std::chrono::nanoseconds pingAfter,
           std::chrono::nanoseconds closeAfter, std::function<void()> ping,
           std::function<void()> dead);

  // Begins the watch; the connection counts as heard from now.
  void Start();

  // The peer sent something.
  void Heard() { lastHeard_ = std::chrono::steady_clock::now(); }

  // Ends the watch (the connection ended otherwise). Twice is harmless.
  void Stop();

 private:
  void Arm();
  void OnTimer();

  boost::asio::steady_timer timer_;
  const std::chrono::nanoseconds pingAfter_;
  const std::chrono::nanoseconds closeAfter_;
  std::function<void()> ping_;
  std::function<void()> dead_;
  std::chrono::steady_clock::time_point lastHeard_;
  std::chrono::steady_clock::time_point pingedFor_;  // lastHeard_ when the last ping went
  bool stopped_ = false;
};

}  // namespace quivane::pubsub
