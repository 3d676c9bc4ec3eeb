// Reconnection waits: each wait doubles from `first` up to `max`, with up to
// a fifth added at random, so that servers cut off together do not all come
// back in the same instant. A connection that lived at least `stable` was
// not cut for what it was sent, so the next loss starts over from `first`;
// one lost sooner goes on doubling from where the last wait was.
// One Backoff per reconnecting connection, used by the task that reconnects
// it; not safe for concurrent use.
#pragma once

#include <chrono>

namespace quivane {

class Backoff {
 public:
  using Clock = std::chrono::steady_clock;

  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max,
          std::chrono::milliseconds stable = std::chrono::seconds(5))
      : first_(first), max_(max), stable_(stable) {}

  // The wait before the next attempt, jittered: `first` after a start or
  // the loss of a stable connection, then twice the last, up to `max`.
  std::chrono::milliseconds Next();

  // A connection was made now.
  void Connected(Clock::time_point now = Clock::now());

  // The connection was lost now. Returns whether it lived shorter than
  // `stable` (then Next() goes on doubling from the last wait, and a caller
  // that would reconnect at once waits first); otherwise Next() starts over.
  bool Lost(Clock::time_point now = Clock::now());

  // The wait `delay` with up to a fifth added at random.
  static std::chrono::milliseconds Jitter(std::chrono::milliseconds delay);

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds max_;
  const std::chrono::milliseconds stable_;
  std::chrono::milliseconds last_{0};  // 0: no wait since the last stable connection
  Clock::time_point connectedAt_{};
};

}  // namespace quivane
