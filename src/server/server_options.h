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
  // "host:port" of the metrics listener (/metrics, /healthz); empty: no
  // listener and nothing counted.
  std::string metricsAddr;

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
};

}  // namespace quivane::server
