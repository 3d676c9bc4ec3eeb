// The authentication gate: asks the outside authentication service about a
// request that matched a route, before its handler and any upgrade. Keeps no
// state between requests. Runs on the server's I/O thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "base/metrics.h"

namespace quivane::server {

// What the gate decided. `status` and `text` are meant only for a refusal:
// the server answers them as a plain-text error (text plus a line feed).
struct AuthDecision {
  bool admitted;
  unsigned status;
  std::string text;
};

// Decides about one request from its raw query (the part after "?", without
// it). An empty `authUrl` admits at once, with no exchange. Otherwise the
// first value of every query name is posted as a JSON object to `authUrl`
// through the shared AuthClient, and:
//  - status 200 admits;
//  - any other status refuses with 401 "unauthorized";
//  - no answer (refused connection, unknown host, too many redirects, a URL
//    without http or https scheme such as "/auth") refuses with 401 and the
//    client's description of the failure;
//  - a failed encoding refuses with 500 "error parsing auth data".
// Waits for the answer without limit, without blocking the calling thread;
// resumes on the caller's executor. Writes nothing to the log. The arguments
// are copied at the call, so they need not outlive the returned awaitable;
// `metrics`, when given, counts each exchange by outcome with its time and
// must outlive it.
boost::asio::awaitable<AuthDecision> Authenticate(const std::string& authUrl,
                                                  std::string_view rawQuery,
                                                  Metrics* metrics = nullptr);

}  // namespace quivane::server
