// A WebSocket client's side of permessage-deflate, written with zlib apart
// from the server's code so the two check each other: the payload a
// compressing client sends, and a compressed frame inflated as a client
// does. Pure functions; any test thread.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>

namespace quivane::testing {

// A message's payload as a compressing client sends it: raw deflate at
// `level`, ended by a sync flush whose last four bytes are left off.
std::string Deflate(const std::string& bytes, int level = Z_DEFAULT_COMPRESSION);

// A compressed frame's payload inflated as a client does (the four bytes
// added back), up to 64 MiB; nothing when it is not a valid message.
std::optional<std::string> Inflate(const std::string& payload);

}  // namespace quivane::testing
