// libcurl's global set-up, done once whichever client needs it first; never
// undone, since handles may live until the process ends.
#include "base/curl_global.h"

#include <curl/curl.h>

#include <mutex>

namespace quivane {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace quivane
