// The configuration record: build constants and the values of the `run`
// command's flags. One Config exists per process; the command line fills it on
// the entry's thread and the entry passes its values on by copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quivane {

// Durations are signed 64-bit counts of nanoseconds.
using Duration = std::chrono::nanoseconds;

struct Config {
  std::string ProductName;
  std::string Version;
  std::string AppServiceBaseUrl;
  uint64_t ServerPort = 0;
  Duration ServerInterval{0};
  std::string AuthUrl;
  uint64_t Ttl = 0;  // seconds
  bool IsPersistent = false;
  uint64_t MaxMessageSize = 0;  // bytes
  bool IsDaemon = false;
  std::string LogFilePath;
  std::string RedisUrl;      // empty: a single process
  std::string RedisPrefix;   // keys of this cluster in Redis start with it
  std::string MetricsAddr;   // "host:port" of the metrics listener; empty: none
  std::string TlsCert;       // PEM certificate chain; empty (with TlsKey): plain
  std::string TlsKey;        // PEM private key of TlsCert
  bool Compression = true;   // take clients' offers of permessage-deflate
  bool ReplicaWait = false;  // cluster: a message counts as taken once a replica has it
  // Live mode: the history kept for resuming subscribers (see ServerOptions).
  uint64_t HistoryMessages = 0;  // per type
  uint64_t HistoryBytes = 0;     // per type
  uint64_t HistoryMemory = 0;    // all types
  Duration HistoryAge{0};
  // Persistent mode: ids away this long, with nothing waiting, are
  // unsubscribed; zero: never (see ServerOptions::forgetIdsAfter).
  Duration ForgetAfter{0};
};

}  // namespace quivane
