// The HTTP client of the authentication gate: one libcurl multi handle driven
// by a thread of its own, shared by all requests. Exchanges run side by side
// without limit of number, so a slow answer to one never holds up another.
// Thread-safe: any thread may start exchanges; results come back on the
// caller's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace quivane::net {

// The limits of one exchange. Filled from the server's options
// (server/part_options.h), where the defaults and their reasons are.
struct AuthLimits {
  // The exchange as a whole, redirects included.
  std::chrono::nanoseconds timeLimit{};
  // Opening the connection to the service (whole seconds: the failure
  // names them).
  std::chrono::seconds connectTimeLimit{};
  // Redirects followed before the exchange fails.
  long maxRedirects = 0;
};

// The URL with a password in its user information shown as "***".
std::string RedactUrlPassword(std::string_view url);

class AuthClient {
 public:
  // The final status code, or an error whose text describes the failure:
  // `Post "URL": cause`, naming the URL of the failed request (password shown
  // as "***").
  using Outcome = Result<long>;
  using Callback = std::function<void(Outcome)>;

  // Starts the client's thread.
  AuthClient();
  // Aborts the exchanges in flight (their callbacks get an error) and joins
  // the thread. Callers' executors must still accept work at that time.
  ~AuthClient();
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  // The client shared by the whole process; made on first use, never
  // destroyed, so it outlives every request.
  static AuthClient& Shared();

  // Posts `body` to `url` with the content type "application/json" and
  // completes with the final status code once it is known; the answer's body
  // is never read. Redirects are followed up to limits.maxRedirects: after a
  // 301, 302 or 303 the next request is a GET without body, after a 307 or
  // 308 the POST is repeated with its body. User information in the URL goes
  // as Basic authentication; proxies come from the environment (http_proxy,
  // https_proxy, all_proxy, no_proxy, read when the exchange starts), except
  // for loopback hosts, which are always reached directly. Only http and
  // https URLs are used.
  // Does not block the calling thread; resumes on the caller's executor.
  // The exchange fails (`no connection within N seconds`) when the service
  // does not take the connection within limits.connectTimeLimit, and (`no
  // answer within N seconds`) when it has not ended within limits.timeLimit.
  boost::asio::awaitable<Outcome> Post(std::string url, std::string body, AuthLimits limits);

  // The same exchange with a callback, which runs on the client's thread.
  void StartPost(std::string url, std::string body, Callback done, AuthLimits limits);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quivane::net
