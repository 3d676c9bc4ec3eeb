// Health checks with a time limit. A blocking read cannot be cancelled, so
// a check runs as a task of its own and hands its result over through a
// shared slot; the caller waits on a timer that the result cancels.
#include "server/health.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>

#include "base/log.h"

namespace quivane::server {

namespace asio = boost::asio;

namespace {

struct Slot {
  explicit Slot(asio::any_io_executor executor) : timer(std::move(executor)) {}
  std::optional<Error> result;
  asio::steady_timer timer;
};

asio::awaitable<void> RunInto(std::shared_ptr<Slot> slot, HealthCheck check) {
  Error result;
  try {
    result = co_await check();
  } catch (const std::exception& e) {
    result = Error(e.what());
  }
  slot->result = std::move(result);
  slot->timer.cancel();
}

}  // namespace

asio::awaitable<Error> RunWithTimeLimit(asio::any_io_executor executor, HealthCheck check,
                                        std::chrono::nanoseconds timeLimit) {
  auto slot = std::make_shared<Slot>(executor);
  slot->timer.expires_after(timeLimit);
  asio::co_spawn(executor, RunInto(slot, std::move(check)), asio::detached);
  if (!slot->result) {
    co_await slot->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (slot->result) co_return *slot->result;
  co_return FormatError("no answer within {}ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(timeLimit).count());
}

void HealthChecks::Add(std::string name, HealthCheck check) {
  checks_.push_back(Named{std::move(name), std::move(check)});
}

asio::awaitable<Error> HealthChecks::Run() const {
  std::string reasons;
  for (const Named& named : checks_) {
    // (Into a named local first: GCC 12 destroys a temporary argument of a
    // co_await expression twice.)
    auto op = RunWithTimeLimit(executor_, named.check, timeLimit_);
    Error err = co_await std::move(op);
    if (!err) continue;
    if (!reasons.empty()) reasons += "; ";
    reasons += named.name + ": " + err.text();
  }
  if (reasons.empty()) co_return Error();
  co_return Error(reasons);
}

}  // namespace quivane::server
