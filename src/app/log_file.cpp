// O_APPEND makes every entry land at the end even when another process
// appends to the same file, and keeps what earlier runs wrote.
#include "app/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace quivane {

Result<std::unique_ptr<LogFile>> LogFile::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {nullptr, Errorf("open {}: {}", path, std::strerror(errno))};
  return {std::unique_ptr<LogFile>(new LogFile(fd)), {}};
}

LogFile::~LogFile() {
  // Detach the logger first, so no entry is written to a closed (or reused)
  // descriptor.
  if (hasLogOutput_) SetLogOutput(-1);
  ::close(fd_);
}

void LogFile::TakeLogOutput() {
  SetLogOutput(fd_);
  hasLogOutput_ = true;
}

}  // namespace quivane
