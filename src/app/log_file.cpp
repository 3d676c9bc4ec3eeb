// O_APPEND makes every entry land at the end even when another process
// appends to the same file, and keeps what earlier runs wrote.
#include "app/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace quivane {

namespace {

// A socket cannot be opened by its path (ENXIO), yet under a service manager
// standard error is the journal's socket and `-l /dev/stderr` names it. When
// the path leads to our own standard output or error, the log shares a
// duplicate of that descriptor; -1 when it does not.
int DuplicateOwnStandardStream(const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return -1;
  for (int fd : {STDERR_FILENO, STDOUT_FILENO}) {
    struct stat own {};
    if (::fstat(fd, &own) == 0 && own.st_dev == target.st_dev && own.st_ino == target.st_ino) {
      return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
  }
  return -1;
}

// The descriptor for `path` as Open describes it, or -1 with errno set.
int OpenLogPath(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENXIO) {
    const int openErrno = errno;
    fd = DuplicateOwnStandardStream(path);
    if (fd < 0) errno = openErrno;
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<LogFile>> LogFile::Open(const std::string& path) {
  const int fd = OpenLogPath(path);
  if (fd < 0) return {nullptr, FormatError("open {}: {}", path, std::strerror(errno))};
  return {std::unique_ptr<LogFile>(new LogFile(fd, path)), {}};
}

LogFile::~LogFile() {
  // Detach the logger first, so no entry is written to a closed (or reused)
  // descriptor.
  if (hasLogOutput_) {
    SetLogReopener(nullptr);
    SetLogOutput(-1);
  }
  ::close(fd_);
}

void LogFile::TakeLogOutput() {
  SetLogOutput(fd_);
  hasLogOutput_ = true;
  SetLogReopener([this] { return Reopen(); });
}

Error LogFile::Reopen() {
  const int fd = OpenLogPath(path_);
  if (fd < 0) return FormatError("open {}: {}", path_, std::strerror(errno));
  // The logger writes each entry under its lock: once the output has moved,
  // no entry is being written to the old descriptor.
  if (hasLogOutput_) SetLogOutput(fd);
  ::close(fd_);
  fd_ = fd;
  return {};
}

}  // namespace quivane
