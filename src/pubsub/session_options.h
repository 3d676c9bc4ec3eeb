// The settings that publisher and subscriber sessions share, and the
// server's metrics. Filled from the server's options once at start
// (server/part_options.h); their defaults and reasons are written there
// only. Plain values; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/byte_budget.h"
#include "base/connection_registry.h"
#include "base/log_limiter.h"
#include "base/metrics.h"
#include "pubsub/liveness.h"
#include "pubsub/subscriber_writer.h"

namespace quivane::pubsub {

struct SessionOptions {
  // Each publisher pauses this long after each message (zero or less: no
  // pause).
  std::chrono::nanoseconds interval{};
  // Messages, and payload bytes, a publisher is read for in one go before
  // the thread goes to the other connections.
  int publisherTurnMessages = 0;
  size_t publisherTurnBytes = 0;
  WriterLimits writer;
  // The largest data message a client may send (inflated, when compressed).
  uint64_t maxMessageSize = 0;
  // Inflated bytes per second a connection may produce, on average; 0:
  // no bound.
  uint64_t inflateRate = 0;
  // Messages and payload bytes per second a publisher may send, on average
  // (a second's worth at once); beyond them it pauses. 0: no bound.
  uint64_t publishRate = 0;
  uint64_t publishByteRate = 0;
  // Room for what publishers read and the dispatcher has not yet taken,
  // all publishers together; null: no bound. Outlives the sessions (the
  // server owns it).
  ByteBudget* publisherBudget = nullptr;
  // Bounds the log lines of refused upgrades; null: none. Outlives the
  // sessions (the server owns it).
  LogLimiter* refusalLog = nullptr;
  // Whether a client's offer of compression (permessage-deflate) is taken.
  bool compression = false;
  // Liveness of upgraded connections: a ping after pingAfter of silence,
  // the close after closeAfter.
  std::chrono::nanoseconds pingAfter{};
  std::chrono::nanoseconds closeAfter{};
  // The table that times them (made with the two spans above); none: no
  // liveness watch at all. Outlives the sessions (the server owns it).
  LivenessTable* liveness = nullptr;
  // Where sessions make themselves known for a shutdown; none in tests
  // that need no shutdown.
  ConnectionRegistry* connections = nullptr;
  // Null: metrics off. Outlives the sessions (the server owns it).
  Metrics* metrics = nullptr;
  // The I/O thread these sessions run on (0: the dispatcher's own, where a
  // publisher hands its events over without a trip between threads).
  size_t thread = 0;
  // That thread's write round, which its subscribers' writers share; none:
  // each writer posts its own writes.
  std::shared_ptr<WriteRound> writeRound{};
};

}  // namespace quivane::pubsub
