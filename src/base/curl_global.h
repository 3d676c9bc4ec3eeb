// The one process-wide set-up of libcurl, shared by the authentication
// client and the update client. Any thread may call it, any number of times;
// it owns nothing but libcurl's global state, which lives until exit.
#pragma once

namespace quivane {

// Runs curl_global_init once per process. libcurl's global set-up is not
// thread-safe, so every user calls this before making its first handle.
void EnsureCurlGlobalInit();

}  // namespace quivane
