// Lua scripts that more than one part of the cluster code sends through its
// link (each part's own scripts stay beside it). Constants; any thread.
#pragma once

namespace quivane::cluster {

// ARGV: a key, a token. The key is deleted only while it still holds the
// token: a lease or a claim of ours goes, one taken over since stays.
// Returns 1; safe to run twice.
inline constexpr const char* kDeleteIfHeldLua = R"lua(
if redis.call('GET', ARGV[1]) == ARGV[2] then redis.call('DEL', ARGV[1]) end
return 1
)lua";

}  // namespace quivane::cluster
