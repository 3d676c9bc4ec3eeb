// The message server: HTTP listener, routes, and the dispatcher that owns the
// registry of live subscribers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "utils/errors.h"

namespace quivane::server {

using Duration = std::chrono::nanoseconds;

// "invalid authUrl": the authentication URL is not a valid request target.
extern const Error errInvalidAuthUrl;

// Makes the server and serves on 0.0.0.0:port for the rest of the process.
// Returns only errInvalidAuthUrl (nothing listens then); a listener failure
// is logged fatally.
Error Serve(Duration serverInterval, uint64_t port, const std::string& authUrl,
            bool isPersistent, uint64_t ttl, const std::string& queueName);

}  // namespace quivane::server
