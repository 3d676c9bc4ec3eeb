// The process-wide standard logger. Every line starts with the local date and
// time ("2006/01/02 15:04:05 ") and ends with a line feed. Writes are
// serialised, so lines from different threads never interleave. Safe to call
// from any thread.
//
// A log line is a format text of the program's own with typed arguments. A
// text argument must say where it comes from: ClientValue(text) for a value
// a client chose (escaped and cut, so it cannot break or forge a line) or
// OwnText(text) for the server's own; an Error stands for its text. A bare
// string does not compile into a log call, so a client's value cannot slip
// into one raw.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/errors.h"
#include "base/log_text.h"

namespace quivane {

namespace log_internal {

// Text of unknown origin: a std::string, a string view, a C string.
template <typename T>
inline constexpr bool kIsBareText =
    std::is_convertible_v<const std::remove_cvref_t<T>&, std::string_view>;

template <typename... Args>
inline constexpr bool kNoBareText = (!kIsBareText<Args> && ...);

void WriteEntry(std::string_view message);
[[noreturn]] void WriteEntryAndExit(std::string_view message);

}  // namespace log_internal

// Writes one entry with a fixed text; a line feed is added unless it ends
// with one.
inline void Log(fmt::format_string<> message) { log_internal::WriteEntry(fmt::format(message)); }

// Writes one entry made from `format` and `args` (see above for text
// arguments).
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  static_assert(log_internal::kNoBareText<Args...>,
                "a text argument of a log line says where it comes from: ClientValue(text) for "
                "a value a client chose, OwnText(text) for the server's own");
  log_internal::WriteEntry(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the entry, then ends the process at once with status 1 (no
// clean-up).
template <typename... Args>
[[noreturn]] void LogFatal(fmt::format_string<Args...> format, Args&&... args) {
  static_assert(log_internal::kNoBareText<Args...>,
                "a text argument of a log line says where it comes from: ClientValue(text) for "
                "a value a client chose, OwnText(text) for the server's own");
  log_internal::WriteEntryAndExit(fmt::format(format, std::forward<Args>(args)...));
}

// Sends all further entries to `fd` alone (the log file). -1 drops them,
// which is what happens to entries written after the log file was closed.
void SetLogOutput(int fd);

// How the log output is opened anew (SIGHUP, after a rotation moved the
// file away): the log file registers it while it has the output; null
// takes it back.
void SetLogReopener(std::function<Error()> reopen);

// Whether a reopener is registered (the log goes to a file).
bool HasLogReopener();

// Opens the log output anew through the registered reopener. False when
// there is none (the log goes to standard error); otherwise true, with the
// reopener's error in `*err` (the old file then keeps the output).
bool ReopenLogOutput(Error* err);

// Test hook: back to standard error.
void TEST_ResetLogOutput();

// The timestamp prefix for a moment, e.g. "2026/12/15 20:40:00 " (local time).
std::string LogTimestamp(std::time_t when);

}  // namespace quivane
