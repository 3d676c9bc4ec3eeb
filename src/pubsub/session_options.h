// The settings that publisher and subscriber sessions share, taken from the
// server's options once at start, and the server's metrics. Plain values;
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/connection_registry.h"
#include "base/metrics.h"
#include "pubsub/subscriber_writer.h"

namespace quivane::pubsub {

struct SessionOptions {
  // Each publisher pauses this long after each message (zero or less: no
  // pause); in persistent mode deliveries pause half of it.
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  WriterLimits writer;
  // The largest data message a client may send (see ServerOptions).
  uint64_t maxMessageSize = std::numeric_limits<uint64_t>::max();
  // Liveness of upgraded connections (see ServerOptions).
  std::chrono::nanoseconds pingAfter = std::chrono::seconds(30);
  std::chrono::nanoseconds closeAfter = std::chrono::seconds(60);
  // Where sessions make themselves known for a shutdown; none in tests
  // that need no shutdown.
  ConnectionRegistry* connections = nullptr;
  // Null: metrics off. Outlives the sessions (the server owns it).
  Metrics* metrics = nullptr;
};

}  // namespace quivane::pubsub
