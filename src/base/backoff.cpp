// Reconnection waits (see backoff.h).
#include "base/backoff.h"

#include <algorithm>
#include <random>

namespace quivane {

using std::chrono::milliseconds;

milliseconds Backoff::Next() {
  last_ = last_.count() == 0 ? first_ : std::min(last_ * 2, max_);
  return Jitter(last_);
}

void Backoff::Connected(Clock::time_point now) { connectedAt_ = now; }

bool Backoff::Lost(Clock::time_point now) {
  const bool soon = now - connectedAt_ < stable_;
  if (!soon) last_ = milliseconds(0);
  return soon;
}

milliseconds Backoff::Jitter(milliseconds delay) {
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> spread(0, std::max<long>(1, delay.count() / 5));
  return delay + milliseconds(spread(random));
}

}  // namespace quivane
