// A connection's stop signal: set once by whichever task sees the connection
// end (reader, handler, or an expired request), read by the connection's
// loops, which register a wake-up so a waiting loop notices at once.
// I/O thread only.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace quivane::pubsub {

class StopSignal {
 public:
  // Sets the signal and runs the wake-ups once; setting it again is harmless.
  void Set() {
    if (set_) return;
    set_ = true;
    auto wakeUps = std::move(wakeUps_);
    for (auto& wakeUp : wakeUps) wakeUp();
  }

  bool IsSet() const { return set_; }

  // Runs `wakeUp` when the signal is set (at once if it already is).
  void OnSet(std::function<void()> wakeUp) {
    if (set_) {
      wakeUp();
    } else {
      wakeUps_.push_back(std::move(wakeUp));
    }
  }

 private:
  bool set_ = false;
  std::vector<std::function<void()>> wakeUps_;
};

}  // namespace quivane::pubsub
