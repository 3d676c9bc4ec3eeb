// The authentication gate: query → first values → JSON → POST → decision.
#include "server/auth/auth_gate.h"

#include <chrono>
#include <new>
#include <utility>

#include "server/auth/auth_client.h"
#include "server/auth/auth_json.h"
#include "server/http/query.h"

namespace quivane::server {
namespace {

// Takes its arguments by value: a coroutine starts only when awaited or
// spawned, by which time the caller's referents may be gone.
boost::asio::awaitable<AuthDecision> authenticate(std::string authUrl, std::string rawQuery,
                                                  Metrics* metrics) {
  const auto started = std::chrono::steady_clock::now();
  auto count = [&](AuthOutcome outcome) {
    if (!metrics) return;
    metrics->CountAuth(outcome, std::chrono::duration<double>(
                                    std::chrono::steady_clock::now() - started)
                                    .count());
  };
  std::string body;
  try {
    body = EncodeJsonObject(FirstQueryValues(rawQuery));
  } catch (const std::bad_alloc&) {
    // The only way the encoding can fail; the service is not asked then.
    count(AuthOutcome::kError);
    co_return AuthDecision{false, 500, "error parsing auth data"};
  }
  auto [status, err] = co_await AuthClient::Shared().Post(std::move(authUrl), std::move(body));
  if (err) {
    count(AuthOutcome::kUnreachable);
    co_return AuthDecision{false, 401, err.text()};
  }
  if (status != 200) {
    count(AuthOutcome::kRefused);
    co_return AuthDecision{false, 401, "unauthorized"};
  }
  count(AuthOutcome::kAdmitted);
  co_return AuthDecision{true, 0, ""};
}

boost::asio::awaitable<AuthDecision> admit() { co_return AuthDecision{true, 0, ""}; }

}  // namespace

boost::asio::awaitable<AuthDecision> Authenticate(const std::string& authUrl,
                                                  std::string_view rawQuery, Metrics* metrics) {
  if (authUrl.empty()) return admit();
  return authenticate(authUrl, std::string(rawQuery), metrics);
}

}  // namespace quivane::server
