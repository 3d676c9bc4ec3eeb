// Path cleaning: the clean form is rooted, has no empty, "." or ".."
// segment, keeps a trailing slash, is a fixed point of cleaning, and
// survives the Location header's escaping.
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_check.h"
#include "net/http/router.h"

using namespace quivane;
using namespace quivane::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string clean = net::CleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean[0] == '/');
  FUZZ_CHECK(net::CleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  std::string padded = clean + "/";
  FUZZ_CHECK(padded.find("/./") == std::string::npos);
  FUZZ_CHECK(padded.find("/../") == std::string::npos);
  if (clean != "/") FUZZ_CHECK((clean.back() == '/') == (!path.empty() && path.back() == '/'));
  // Cleaning only drops bytes: what stays is in the path's order.
  size_t at = 0;
  for (char c : clean) {
    if (c == '/') continue;
    at = path.find(c, at);
    FUZZ_CHECK(at != std::string_view::npos);
    ++at;
  }
  std::string encoded = quivane::PercentEncodePath(clean);
  FUZZ_CHECK(encoded.find('?') == std::string::npos);
  FUZZ_CHECK(quivane::PercentDecodePath(encoded) == clean);
  Routing routing = net::RouteRequest(encoded);
  FUZZ_CHECK(routing.outcome != net::RoutingOutcome::kRedirect &&
             routing.outcome != net::RoutingOutcome::kBadRequest);
  return 0;
}
