// The load tool's scenarios. Each connects its clients over loopback, runs a
// bounded time, and returns one JSON object describing what it measured.
// Called from the main thread; connections run on the worker threads.
#pragma once

#include <string>
#include <vector>

#include "client_connection.h"

namespace quivane::bench {

struct RunOptions {
  Settings settings;
  std::string label = "quivane";
  std::string scenario;  // as named on the command line
  int threads = 1;
  int serverPid = 0;
  // A cluster run: every other subscriber connects to a second server
  // (publishers stay on the first); their CPU and Redis's are reported, each
  // Redis shard's on its own, in the order of the servers' `--redis` list.
  uint16_t secondPort = 0;
  int secondServerPid = 0;
  std::vector<int> redisPids;
  int publishers = 1;
  int subscribersPerPublisher = 1;  // idle: the number of idle connections
  bool idlePublishers = false;      // idle: they are publishers that send nothing
  uint64_t catchUpMessages = 0;     // catchup: messages published while away
  double durationSeconds = 10;      // publishing time
  double warmupSeconds = 1;         // not counted in rates and CPU
  double drainSeconds = 15;         // at most, after publishing
  double drainIdleSeconds = 3;      // stop draining after this long without progress
  uint64_t window = 1000;           // deliveries in flight, all publishers together
  double holdSeconds = 5;           // idle: time held idle while CPU is measured
  double closeWaitSeconds = 0;      // idle, silent: RSS read again this long after all close
  uint64_t count = 0;               // handshakes, records: how many
  int connectConcurrency = 200;     // handshakes in flight at most
  double connectTimeoutSeconds = 60;
};

// fanoutN / manyPxS: P publishers, each on its own type, S subscribers each.
std::string RunPubSub(const RunOptions& options);
// idleC: C idle subscribers, then one message to all of them. idlepubC: C
// idle publishers (nothing is sent; the broadcast's figures stay empty).
std::string RunIdle(const RunOptions& options);
// silentC: C TCP connections that never send a byte (to a TLS port: no
// handshake ever begins), then all closed at once.
std::string RunSilent(const RunOptions& options);
// handshakesN / resumedN: N TLS handshakes (each then one HTTP request, so
// that the session ticket has arrived), full or resuming one session.
std::string RunHandshakes(const RunOptions& options, bool resumed);
// recordsN: N messages of 50 bytes sent one by one, each in a TLS record of
// its own; the TLS records they take to reach one subscriber.
std::string RunRecords(const RunOptions& options);
// catchupN: a resuming subscriber leaves, N messages are published, and it
// comes back for them: the rate of the catch-up from the history.
std::string RunCatchUp(const RunOptions& options);

}  // namespace quivane::bench
