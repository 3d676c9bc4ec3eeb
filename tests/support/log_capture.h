// Points the standard logger at a temporary file for the life of the object,
// so a test can read what was logged. Restores standard error afterwards.
#pragma once

#include <chrono>
#include <string>

namespace quivane::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Contents() const;
  // Waits until `text` was logged; false after `timeout`.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  std::string path_;
  int fd_ = -1;
};

// Reads a whole file ("" when missing).
std::string ReadFile(const std::string& path);

}  // namespace quivane::testing
