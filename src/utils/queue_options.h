// Options of NewQueue: each sets one setting of a Queue before it is opened.
// Immutable once made; the caller owns them and may share them.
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
  explicit TTLInSecondsQueueOption(uint64_t seconds) : seconds(seconds) {}
  void set(Queue& queue) const override;
  uint64_t seconds;
};

// Period of the vacuum (default 1 hour); must be greater than zero, which
// Open checks.
struct CleanupIntervalQueueOption final : QueueOption {
  explicit CleanupIntervalQueueOption(std::chrono::nanoseconds interval)
      : interval(interval) {}
  void set(Queue& queue) const override;
  std::chrono::nanoseconds interval;
};

// The clock that gives save times and the vacuum's "now", in nanoseconds
// since 1970-01-01 UTC (default: the system clock). For tests. It may be
// called from any thread.
struct ClockQueueOption final : QueueOption {
  explicit ClockQueueOption(std::function<int64_t()> now) : now(std::move(now)) {}
  void set(Queue& queue) const override;
  std::function<int64_t()> now;
};

}  // namespace quivane
