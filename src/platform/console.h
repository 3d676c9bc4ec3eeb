// The console behind a file descriptor: raw input mode and byte-level reads
// and writes for the line terminal. A RawConsole is owned by whoever switched
// the mode; it must be destroyed on the thread that made it, before the
// descriptor is closed.
#pragma once

#include <termios.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/errors.h"

namespace quivane::platform {

// Raw input mode for as long as the object lives: line input, echo and
// signal keys (Ctrl-C, Ctrl-Z) off, every other setting kept. The saved mode
// is put back by Restore() or, failing that, by the destructor, so every way
// out (an exception included) restores it.
class RawConsole {
 public:
  // Saves the mode of `fd` and switches it to raw input. Fails with the
  // system's text (e.g. "Inappropriate ioctl for device" when `fd` is no
  // terminal) and leaves the mode untouched.
  static Result<std::unique_ptr<RawConsole>> Enter(int fd);

  RawConsole(const RawConsole&) = delete;
  RawConsole& operator=(const RawConsole&) = delete;
  ~RawConsole();

  // Puts the saved mode back now; later calls and the destructor do nothing.
  // Returns the system's error text on failure.
  Error Restore();

 private:
  RawConsole(int fd, const termios& saved) : fd_(fd), saved_(saved) {}

  int fd_;
  termios saved_;
  bool restored_ = false;
};

// Reads one byte from `fd`, waiting for it. nullopt with no error at the end
// of input; an error with the system's text when the read fails.
Result<std::optional<char>> ReadByte(int fd);

// Writes all of `bytes` to `fd`; an error with the system's text otherwise.
Error WriteAll(int fd, std::string_view bytes);

}  // namespace quivane::platform
