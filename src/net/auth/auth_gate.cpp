// The authentication gate: query → first values → JSON → POST → decision.
#include "net/auth/auth_gate.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <new>
#include <utility>

#include "net/auth/auth_client.h"
#include "net/auth/auth_json.h"
#include "net/query.h"

namespace quivane::net {

namespace asio = boost::asio;

AuthSlots::AuthSlots(asio::any_io_executor executor, size_t limit)
    : executor_(std::move(executor)), limit_(limit > 0 ? limit : 1) {}

AuthSlots::~AuthSlots() {
  // Waiters live in frames torn down with the executor: drop them.
  while (!waiting_.empty()) {
    auto handler = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

asio::awaitable<void> AuthSlots::Acquire() {
  if (inUse_ < limit_ && waiting_.empty()) {
    ++inUse_;
    co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) { waiting_.emplace_back(std::move(handler)); }, asio::use_awaitable);
}

bool AuthSlots::TryAcquire() {
  if (inUse_ >= limit_ || !waiting_.empty()) return false;
  ++inUse_;
  return true;
}

void AuthSlots::Release() {
  if (waiting_.empty()) {
    --inUse_;
    return;
  }
  // The slot passes straight to the next in line.
  auto handler = std::move(waiting_.front());
  waiting_.pop_front();
  asio::post(executor_, std::move(handler));
}

namespace {

class SlotHeld {
 public:
  explicit SlotHeld(AuthSlots* slots) : slots_(slots) {}
  ~SlotHeld() {
    if (slots_) slots_->Release();
  }
  SlotHeld(const SlotHeld&) = delete;
  SlotHeld& operator=(const SlotHeld&) = delete;

 private:
  AuthSlots* slots_;
};

// Takes its arguments by value: a coroutine starts only when awaited or
// spawned, by which time the caller's referents may be gone.
boost::asio::awaitable<AuthDecision> authenticate(std::string authUrl, std::string rawQuery,
                                                  AuthLimits limits, AuthSlots* slots,
                                                  Metrics* metrics) {
  std::string body;
  try {
    body = EncodeJsonObject(FirstQueryValues(rawQuery));
  } catch (const std::bad_alloc&) {
    // The only way the encoding can fail; the service is not asked then.
    if (metrics) metrics->CountAuth(AuthOutcome::kError, 0);
    co_return AuthDecision{false, 500, "error parsing auth data"};
  }
  if (slots) {
    auto acquire = slots->Acquire();
    co_await std::move(acquire);
  }
  SlotHeld held(slots);
  // The service's time only: a wait for a slot is not the service's doing.
  const auto started = std::chrono::steady_clock::now();
  auto count = [&](AuthOutcome outcome) {
    if (!metrics) return;
    metrics->CountAuth(
        outcome, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  };
  auto post = AuthClient::Shared().Post(std::move(authUrl), std::move(body), limits);
  auto [status, err] = co_await std::move(post);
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
                                                  std::string_view rawQuery,
                                                  const AuthLimits& limits, AuthSlots* slots,
                                                  Metrics* metrics) {
  if (authUrl.empty()) return admit();
  return authenticate(authUrl, std::string(rawQuery), limits, slots, metrics);
}

}  // namespace quivane::net
