// The settings that publisher and subscriber sessions share, taken from the
// server's options once at start. Plain values; any thread.
#pragma once

#include <chrono>

#include "pubsub/subscriber_writer.h"

namespace quivane::pubsub {

struct SessionOptions {
  // Each publisher pauses this long after each message (zero or less: no
  // pause); in persistent mode deliveries pause half of it.
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  WriterLimits writer;
};

}  // namespace quivane::pubsub
