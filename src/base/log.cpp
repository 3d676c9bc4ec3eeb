// The standard logger writes each entry with one write(2) under a mutex, so an
// entry reaches the file whole even if the process dies right after it.
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace quivane {
namespace {

std::mutex outputMutex;
int outputFd = STDERR_FILENO;

// Its own lock: a reopener logs nothing but takes outputMutex (through
// SetLogOutput) while it runs.
std::mutex reopenerMutex;
std::function<Error()> reopener;

void WriteAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string LogTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

namespace log_internal {

void WriteEntry(std::string_view message) {
  std::string line = LogTimestamp(std::time(nullptr));
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(outputMutex);
  if (outputFd >= 0) WriteAll(outputFd, line);
}

void WriteEntryAndExit(std::string_view message) {
  WriteEntry(message);
  std::_Exit(1);
}

}  // namespace log_internal

void SetLogOutput(int fd) {
  std::lock_guard lock(outputMutex);
  outputFd = fd;
}

void SetLogReopener(std::function<Error()> reopen) {
  std::lock_guard lock(reopenerMutex);
  reopener = std::move(reopen);
}

bool HasLogReopener() {
  std::lock_guard lock(reopenerMutex);
  return reopener != nullptr;
}

bool ReopenLogOutput(Error* err) {
  std::lock_guard lock(reopenerMutex);
  if (!reopener) return false;
  *err = reopener();
  return true;
}

void TEST_ResetLogOutput() { SetLogOutput(STDERR_FILENO); }

}  // namespace quivane
