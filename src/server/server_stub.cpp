// Temporary: replaced by the real server.
#include "server/server.h"
#include "utils/log.h"
#include <thread>
namespace quivane::server {
// Checks the form of authUrl, logs the port and then blocks the calling thread, so Serve returns
// only when authUrl is refused.
const Error errInvalidAuthUrl("invalid authUrl");
Error Serve(Duration, uint64_t port, const std::string& authUrl, bool, uint64_t, const std::string&) {
  // An empty authUrl passes, as do "/auth" and "host:80"; "auth" has neither a colon nor a leading
  // slash and is refused.
  if (!authUrl.empty() && authUrl.find(':') == std::string::npos && authUrl[0] != '/') return errInvalidAuthUrl;
  Logf("Starting server at 0.0.0.0:{}", port);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
}  // namespace quivane::server
