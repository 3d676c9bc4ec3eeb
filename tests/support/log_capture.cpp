/*
 * Sends the logger's output to a fresh temporary file, which is read back whole for each check.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "support/poll.h"

namespace quivane::testing {

LogCapture::LogCapture() {
  char name[] = "/tmp/quivane-log-XXXXXX";
  fd_ = mkstemp(name);
  // mkstemp has filled in the X's in place by now, so this copies the real file name.
  path_ = name;
  SetLogOutput(fd_);
}

LogCapture::~LogCapture() {
  // The logger must let go of fd_ before it is closed.
  TEST_ResetLogOutput();
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

std::string LogCapture::Contents() const { return ReadFile(path_); }

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return Contents().find(text) != std::string::npos; }, timeout);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace quivane::testing
