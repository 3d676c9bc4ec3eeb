// What one trip through the server's blocking pool costs on this machine: an
// empty job sent with RunBlocking from a coroutine on an io_context thread,
// and the coroutine resumed there, the way every LevelDB step of the server
// travels. Synchronous; uses the process-wide blocking pool.
#pragma once

#include <cstdint>

namespace quivane::bench {

// Seconds for `count` sequential empty RunBlocking round trips.
double BlockingRoundTrips(uint64_t count);

}  // namespace quivane::bench
