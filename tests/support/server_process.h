// The real binary as a child process for tests: `quivane run -d -s 0` (the
// system picks a free port, which the log names) with a log file in a
// temporary directory that is also its home, plus whatever flags the test
// adds. Killed and reaped when the object goes, on every path.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace quivane::testing {

class ServerProcess {
 public:
  // `home` empty: a new temporary directory (removed at the end).
  // `fileLimit` (soft, hard), when given, is the child's RLIMIT_NOFILE at
  // its start.
  explicit ServerProcess(const std::vector<std::string>& extraArgs, std::filesystem::path home = {},
                         std::optional<std::pair<rlim_t, rlim_t>> fileLimit = std::nullopt);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until the server listens (its log names the port it got); false
  // when it ended first or the deadline passed.
  bool WaitUntilListening(std::chrono::seconds deadline = std::chrono::seconds(60));
  // Waits until the process ends; its exit status, or -1 after the deadline.
  int WaitForExit(std::chrono::seconds deadline = std::chrono::seconds(60));
  // Waits until Log() holds `text`; false after the deadline.
  // The port of the metrics listener of a server started with
  // `--metricsaddr 127.0.0.1:0`, once it is logged; 0 if it is not within
  // `deadline`.
  uint16_t WaitForMetricsPort(std::chrono::seconds deadline = std::chrono::seconds(30)) const;
  bool WaitForLog(const std::string& text,
                  std::chrono::seconds deadline = std::chrono::seconds(30)) const;

  // The port it listens on, once WaitUntilListening returned true; 0 before.
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Sends `signal` to the process.
  void Signal(int signal) const;
  const std::filesystem::path& home() const { return home_; }
  // The log file and whatever went to standard output and error.
  std::string Log() const;
  // The path the log file was given (-l).
  std::filesystem::path logPath() const { return dir_ / "log"; }

 private:
  uint16_t port_ = 0;
  TempDir dir_{"quivane-process"};  // the log, the output and (by default) the home
  std::filesystem::path home_;
  pid_t pid_ = -1;
};

}  // namespace quivane::testing
