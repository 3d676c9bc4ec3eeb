// Every setting and limit of the message server, with its default: one
// place to read what the server can be told. Plain values; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quivane::server {

struct ServerOptions {
  // Each publisher pauses this long after each message; in persistent mode
  // deliveries pause half of it and the vacuum runs at this period (every
  // second when it is zero or less).
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  // The authentication service; empty: no authentication.
  std::string authUrl;
  // Persistent mode: messages kept on disk for `ttlSeconds` under
  // $HOME/<queueName>.
  bool persistent = false;
  uint64_t ttlSeconds = 3600;
  std::string queueName = "Quivane";
  // Cluster mode: the Redis (a --redis URL) through which several servers
  // share their messages, and the prefix of this cluster's keys there.
  // Empty: a single process.
  std::string redisUrl;
  std::string redisPrefix = "quivane";

  // Limits.
  // Before an upgrade, reading a request and writing its answer must each
  // finish within this time.
  std::chrono::nanoseconds requestTimeLimit = std::chrono::seconds(15);
  // A subscriber whose socket refuses a message for this long is cut off.
  std::chrono::nanoseconds writeTimeLimit = std::chrono::seconds(5);
  // Messages (and payload bytes) taken by a subscriber's writer but not yet
  // written; beyond them the dispatcher waits for that subscriber.
  size_t maxOutboxMessages = 64;
  size_t maxOutboxBytes = 256 * 1024;
  // Cluster mode: the stream keeps about this many messages (XADD MAXLEN ~),
  // which bounds Redis's memory; a server that falls further behind misses
  // the oldest, logs how many, and reads on from the oldest still there.
  uint64_t streamMaxLength = 1'000'000;
  // Cluster mode: a Redis reply later than this (a blocking read: its 2 s
  // wait and then this) means the connection is dead; it is made anew.
  std::chrono::nanoseconds redisReplyTimeLimit = std::chrono::seconds(10);
};

}  // namespace quivane::server
