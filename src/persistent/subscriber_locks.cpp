// The lock is handed directly from the releasing holder to the next waiter
// (the entry never disappears in between), so no third coroutine can slip in
// and the waiters are served in order.
#include "persistent/subscriber_locks.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace quivane {

namespace asio = boost::asio;

asio::awaitable<SubscriberLocks::Guard> SubscriberLocks::Lock(std::string id) {
  {
    std::lock_guard lock(mutex_);
    if (held_.try_emplace(id).second) co_return Guard(this, std::move(id));
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this, &id](auto handler) {
        std::unique_lock lock(mutex_);
        auto [entry, inserted] = held_.try_emplace(id);
        if (inserted) {
          // Freed between the first look and now: take it at once.
          lock.unlock();
          asio::post(std::move(handler));
          return;
        }
        // Emplaced, never assigned: Boost 1.81's any_completion_handler move
        // assignment recurses without end.
        auto executor = asio::get_associated_executor(handler);
        entry->second.push_back(Waiter{std::move(executor), std::move(handler)});
      },
      asio::use_awaitable);
  co_return Guard(this, std::move(id));
}

void SubscriberLocks::Release(const std::string& id) {
  std::unique_lock lock(mutex_);
  auto entry = held_.find(id);
  if (entry == held_.end()) return;
  if (entry->second.empty()) {
    held_.erase(entry);
    return;
  }
  Waiter next(std::move(entry->second.front()));
  entry->second.pop_front();
  lock.unlock();
  // Resumed on the waiter's own executor, never on the releaser's stack.
  asio::post(next.executor,
             [handler = std::move(next.handler)]() mutable { std::move(handler)(); });
}

bool SubscriberLocks::TEST_IsHeld(const std::string& id) {
  std::lock_guard lock(mutex_);
  return held_.count(id) != 0;
}

}  // namespace quivane
