// Options of NewQueue: each sets one setting of a Queue before it is opened.
// Immutable once made, so any thread may read them; the caller owns them
// (shared_ptr) and may share them between queues.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quivane {

class Queue;

class QueueOption {
 public:
  virtual ~QueueOption() = default;
  // Writes this option's setting into `queue`.
  virtual void set(Queue& queue) const = 0;
};

using QueueOptions = std::vector<std::shared_ptr<const QueueOption>>;

// Time-to-live of a stored message, in seconds (default 21600, 6 hours).
struct TTLInSecondsQueueOption final : QueueOption {
  explicit TTLInSecondsQueueOption(uint64_t ttlSeconds) : seconds(ttlSeconds) {}
  void set(Queue& queue) const override;
  uint64_t seconds;
};

// Period of the vacuum (default 1 hour); must be greater than zero, which
// Open checks.
struct CleanupIntervalQueueOption final : QueueOption {
  explicit CleanupIntervalQueueOption(std::chrono::nanoseconds period) : interval(period) {}
  void set(Queue& queue) const override;
  std::chrono::nanoseconds interval;
};

// An id with no connection for this long and nothing in its queue is
// unsubscribed from every type by the vacuum; zero or less (the default):
// ids stay subscribed for good.
struct ForgetIdsAfterQueueOption final : QueueOption {
  explicit ForgetIdsAfterQueueOption(std::chrono::nanoseconds after) : limit(after) {}
  void set(Queue& queue) const override;
  std::chrono::nanoseconds limit;
};

// Test hook: the clock that gives save times and the vacuum's "now", in
// nanoseconds since 1970-01-01 UTC (default: the system clock). It may be
// called from any thread.
struct TEST_ClockQueueOption final : QueueOption {
  explicit TEST_ClockQueueOption(std::function<int64_t()> clock) : now(std::move(clock)) {}
  void set(Queue& queue) const override;
  std::function<int64_t()> now;
};

}  // namespace quivane
