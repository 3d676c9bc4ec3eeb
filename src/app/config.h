// The configuration record: build constants and the values of the `run`
// command's flags (those beyond the first seven in the server's own record,
// ServerOptions). One Config exists per process; the command line fills it on
// the entry's thread and the entry passes its values on by copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "server/server_options.h"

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
  bool IsDaemon = false;
  std::string LogFilePath;
  // Every other setting and limit of the server, flags included: the
  // server's own record, with its defaults. A flag writes its field here;
  // the entry hands the record to Serve as it is.
  server::ServerOptions Server;
};

}  // namespace quivane
