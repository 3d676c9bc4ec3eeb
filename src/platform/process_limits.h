// Process-wide settings a network server makes at start: the open-file
// limit and the disposition of SIGPIPE. Called once by the entry, on the
// main thread, before the server starts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/errors.h"

namespace quivane::platform {

struct FileLimit {
  uint64_t before = 0;  // the soft limit found
  uint64_t now = 0;     // the soft limit after the call
};

// Raises the soft RLIMIT_NOFILE to the hard limit: each connection holds a
// descriptor, and the usual inherited 1024 would turn clients away long
// before the machine runs short.
Result<FileLimit> RaiseOpenFileLimit();

// The soft RLIMIT_NOFILE now (0 when it cannot be read).
uint64_t OpenFileLimit();

// A write to a connection the peer has closed must fail with EPIPE, not end
// the process.
void IgnoreBrokenPipe();

// The cores this process may run on (its CPU affinity mask, which a
// container's or taskset's limit narrows), at least 1. Any thread.
size_t UsableCores();

}  // namespace quivane::platform
