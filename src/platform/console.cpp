// termios raw mode and the console's byte I/O. The mode is set with TCSANOW so
// that keys typed ahead are neither lost nor flushed by the switch.
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quivane::platform {
namespace {
Error SystemError() { return Error(std::strerror(errno)); }
}  // namespace

Result<std::unique_ptr<RawConsole>> RawConsole::Enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return {nullptr, SystemError()};
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  // Without line input a read returns as soon as one byte is there.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return {nullptr, SystemError()};
  return {std::unique_ptr<RawConsole>(new RawConsole(fd, saved)), {}};
}

RawConsole::~RawConsole() { Restore(); }

Error RawConsole::Restore() {
  if (restored_) return {};
  restored_ = true;
  if (::tcsetattr(fd_, TCSANOW, &saved_) != 0) return SystemError();
  return {};
}

Result<std::optional<char>> ReadByte(int fd) {
  for (;;) {
    char byte = 0;
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return {byte, {}};
    if (n == 0) return {std::nullopt, {}};
    if (errno == EINTR) continue;
    // A terminal whose other side has gone reports EIO: that is the end of
    // input too.
    if (errno == EIO) return {std::nullopt, {}};
    return {std::nullopt, SystemError()};
  }
}

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace quivane::platform
