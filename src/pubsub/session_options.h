// The settings that publisher and subscriber sessions share, taken from the
// server's options once at start, and the server's metrics. Plain values;
// any thread.
#pragma once

#include <chrono>

#include "base/metrics.h"
#include "pubsub/subscriber_writer.h"

namespace quivane::pubsub {

struct SessionOptions {
  // Each publisher pauses this long after each message (zero or less: no
  // pause); in persistent mode deliveries pause half of it.
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  WriterLimits writer;
  // Null: metrics off. Outlives the sessions (the server owns it).
  Metrics* metrics = nullptr;
};

}  // namespace quivane::pubsub
