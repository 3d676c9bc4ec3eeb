// The log file of a run: opened by the entry, it takes over the standard
// logger's output until it is closed. Owned by the entry's way out; made and
// destroyed on the entry's thread.
#pragma once

#include <memory>
#include <string>

#include "base/errors.h"

namespace quivane {

class LogFile {
 public:
  // Opens `path` for reading and appending, creating it (mode 0666 less the
  // umask) when missing and never truncating it. A path that leads to the
  // process's own standard output or error as a socket (the journal's
  // stream under systemd) is shared instead of opened. The error reads
  // "open <path>: <system text>".
  static Result<std::unique_ptr<LogFile>> Open(const std::string& path);

  // Closes the file; if it had the logger's output, entries logged after
  // that are dropped.
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Sends all further entries of the standard logger to this file alone.
  void TakeLogOutput();

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_;
  bool hasLogOutput_ = false;
};

}  // namespace quivane
