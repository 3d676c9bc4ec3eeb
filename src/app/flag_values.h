// Readers for the values of the command-line flags: unsigned integers with
// base prefixes, signed durations with units, and Boolean words. Pure
// functions with no shared state; any thread may call them.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/config.h"
#include "base/errors.h"

namespace quivane {

// An unsigned 64-bit integer: "0x"/"0X" base sixteen, "0o"/"0O" or a leading
// "0" base eight, "0b"/"0B" base two, decimal otherwise. No sign, no blanks,
// no digit separators. Errors: "invalid syntax" (empty, a character that is
// not a digit of the base, as the 8 of "08080") and "value out of range".
Result<uint64_t> ParseUint64(std::string_view text);

// A duration: an optional sign, then one or more decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"),
// as in "100ms", "1.5s", "1h30m", "-2s". A number without a unit is an error
// unless the whole text is 0 (signed or not). Errors name the text:
// "invalid duration \"x\"", "missing unit in duration \"100\"",
// "unknown unit \"d\" in duration \"1d\"". The result must fit a signed
// 64-bit count of nanoseconds.
Result<Duration> ParseDuration(std::string_view text);

// One of 1, t, T, TRUE, true, True (true) or 0, f, F, FALSE, false, False
// (false); anything else is the error "invalid syntax".
Result<bool> ParseBool(std::string_view text);

}  // namespace quivane
