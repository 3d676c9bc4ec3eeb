// A small blocking HTTP client over libcurl for the application service: a
// GET whose reply is read whole, and a GET that streams a 200 body into a file
// descriptor. Every call makes its own libcurl handle, so calls are safe from
// any thread at once; each blocks its thread until it ends, so callers keep
// it off socket threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace quivane::http {

// A connection that is not made in this time fails; a service that does not
// answer at all should not hold a start-up or a check for minutes.
inline constexpr std::chrono::seconds kConnectTimeout{30};
// A transfer that moves fewer than kStallBytesPerSecond for kStallTime is
// given up: a stalled service must not hold the start-up, or the periodic
// check (and so the stop of the process), for ever. No overall limit, since a
// release download on a slow link may rightly take long.
inline constexpr long kStallBytesPerSecond = 1;
inline constexpr std::chrono::seconds kStallTime{60};
// Redirects followed before a request gives up, as common HTTP clients do.
inline constexpr int kMaxRedirects = 10;
// The query's reply is a small JSON object; a larger reply is refused rather
// than held in memory.
inline constexpr size_t kMaxReplyBytes = 1 << 20;

struct Response {
  long status = 0;
  std::string body;
};

// GET `url`, following up to kMaxRedirects redirects (http and https only),
// with proxies from the environment. Returns the final status and body (any
// status), or a transport error "Get \"<url>\": <detail>", or
// "Get \"<url>\": reply larger than 1048576 bytes".
Result<Response> Get(const std::string& url);

// GET `url` and write the body of a 200 answer to `fd` as it arrives; the
// body of any other answer is discarded. Returns the final status, or a
// transport error "Get \"<url>\": <detail>" (a failed write to `fd` included).
//
// Redirects (301, 302, 303, 307, 308; at most kMaxRedirects, then the error
// "Get \"<url>\": stopped after 10 redirects") are followed by this rule: the
// next request's target is the new location's path in percent-decoded form,
// followed by its query as it came; only bytes that may not stand in a
// request line (blanks, control characters, non-ASCII bytes, '#', a '%' not
// starting an escape and the like) are escaped again. A location with a
// malformed escape in its path fails with "Get \"<location>\": invalid URL
// escape \"<escape>\"".
Result<long> Download(const std::string& url, int fd);

// Test hook: the request target that the redirect rule makes of a raw path
// and query (query empty: none), e.g. "/a%20b%2Fc" → "/a%20b/c".
Result<std::string> TEST_RedirectTarget(std::string_view rawPath, std::string_view rawQuery);

}  // namespace quivane::http
