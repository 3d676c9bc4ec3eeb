// The entry's one way into the message server, kept apart from server.h so
// that the entry does not compile the network headers. Main thread.
#pragma once

#include <cstdint>

#include "base/errors.h"
#include "server/server_options.h"

namespace quivane::server {

// Makes the server and serves on 0.0.0.0:port (and metrics on
// options.metricsAddr, when given) on the calling thread until
// SIGTERM or SIGINT, which end it in order (Shutdown, then the store
// closed); returns no error then. Returns NewServer's error when the server
// cannot be made (nothing listens then); a listener failure is logged
// fatally.
Error Serve(const ServerOptions& options, uint64_t port);

}  // namespace quivane::server
