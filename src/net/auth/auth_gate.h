// The authentication gate: asks the outside authentication service about a
// request that matched a route, before its handler and any upgrade. Keeps no
// state between requests. Runs on the server's I/O thread.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "net/auth/auth_client.h"
#include "base/metrics.h"

namespace quivane::net {

// What the gate decided. `status` and `text` are meant only for a refusal:
// the server answers them as a plain-text error (text plus a line feed).
struct AuthDecision {
  bool admitted;
  unsigned status;
  std::string text;
};

// Bounds the authentication exchanges in flight: a request beyond the limit
// waits its turn, in arrival order, as a suspended coroutine (no thread is
// held). Owned by the server; I/O thread only.
class AuthSlots {
 public:
  AuthSlots(boost::asio::any_io_executor executor, size_t limit);
  ~AuthSlots();
  AuthSlots(const AuthSlots&) = delete;
  AuthSlots& operator=(const AuthSlots&) = delete;

  // Completes once a slot is the caller's; give it back with Release.
  boost::asio::awaitable<void> Acquire();
  // Takes a slot when one is free and nobody waits for one, without
  // waiting; true when taken.
  bool TryAcquire();
  void Release();

  size_t inUse() const { return inUse_; }
  size_t waiting() const { return waiting_.size(); }

 private:
  boost::asio::any_io_executor executor_;
  const size_t limit_;
  size_t inUse_ = 0;
  // Emplaced and moved from, never assigned (see SubscriberWriter).
  std::deque<boost::asio::any_completion_handler<void()>> waiting_;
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
// An exchange that has not ended within its `limits` refuses with 401 and
// a description of the time-out. With `slots`, the exchange first waits for
// a slot. Waits without blocking the calling thread; resumes on the
// caller's executor. Writes nothing to the log. The arguments are copied at
// the call (`slots` must outlive the returned awaitable). `metrics`, when
// given, counts each exchange by outcome with the service's time, and must
// outlive the awaitable too.
boost::asio::awaitable<AuthDecision> Authenticate(const std::string& authUrl,
                                                  std::string_view rawQuery,
                                                  const AuthLimits& limits,
                                                  AuthSlots* slots = nullptr,
                                                  Metrics* metrics = nullptr);

}  // namespace quivane::net
