// The process-wide standard logger. Every line starts with the local date and
// time ("2006/01/02 15:04:05 ") and ends with a line feed. Writes are
// serialised, so lines from different threads never interleave. Safe to call
// from any thread.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

namespace quivane {

// Writes one entry; a line feed is added unless the message ends with one.
void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the entry, then ends the process at once with status 1 (no clean-up).
[[noreturn]] void LogFatal(std::string_view message);

// Sends all further entries to `fd` alone (the log file). -1 drops them,
// which is what happens to entries written after the log file was closed.
void SetLogOutput(int fd);

// Test hook: back to standard error.
void TEST_ResetLogOutput();

// The timestamp prefix for a moment, e.g. "2026/12/15 20:40:00 " (local time).
std::string LogTimestamp(std::time_t when);

}  // namespace quivane
