// The log file of a run: opened by the entry, it takes over the standard
// logger's output until it is closed, and opens its path anew on request
// (SIGHUP, once logrotate has moved the file away). Owned by the entry's way
// out; made and destroyed on the entry's thread, reopened on the thread that
// handles signals.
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

  // Sends all further entries of the standard logger to this file alone,
  // and registers Reopen as the logger's reopener until the file closes.
  void TakeLogOutput();

  // Opens the path again (a new file when the old one was moved away) and
  // moves the logger's output there, closing the old descriptor; on a
  // failure the old file keeps the output and the error says why (as Open's).
  Error Reopen();

 private:
  LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  const std::string path_;
  bool hasLogOutput_ = false;
};

}  // namespace quivane
