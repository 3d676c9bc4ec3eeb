// The budget's two paths: an atomic add while there is room, and the queue
// under the mutex once there is none. Grants are posted to each waiter's own
// executor, after the mutex is let go.
#include "base/byte_budget.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quivane {

void ByteBudget::Add(uint64_t n) {
  const uint64_t now = held_.fetch_add(n) + n;
  uint64_t peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
}

bool ByteBudget::TryTake(uint64_t n, const void* holder) {
  if (holder != nullptr && overdraft_.load() == holder) {
    Add(n);
    return true;
  }
  if (waiting_.load() > 0) return false;
  uint64_t held = held_.load();
  do {
    if (held + n > limit_ || held + n < held) return false;
  } while (!held_.compare_exchange_weak(held, held + n));
  uint64_t peak = peak_.load();
  while (held + n > peak && !peak_.compare_exchange_weak(peak, held + n)) {
  }
  return true;
}

void ByteBudget::Give(uint64_t n, const void* holder) {
  if (n > 0) held_.fetch_sub(n);
  const bool endsOverdraft = holder != nullptr && overdraft_.load() == holder;
  if (!endsOverdraft && waiting_.load() == 0) return;
  std::deque<Waiter> granted;
  {
    std::lock_guard lock(mutex_);
    if (endsOverdraft && overdraft_.load() == holder) overdraft_.store(nullptr);
    ServeLocked(granted);
  }
  Complete(granted, true);
}

void ByteBudget::Wait(uint64_t n, const void* holder, boost::asio::any_io_executor executor,
                      Granted granted) {
  waits_.fetch_add(1);
  std::deque<Waiter> done;
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      closed = true;
      done.push_back({n, holder, std::move(executor), std::move(granted)});
    } else if (holder != nullptr && overdraft_.load() == holder) {
      Add(n);
      done.push_back({n, holder, std::move(executor), std::move(granted)});
    } else {
      queue_.push_back({n, holder, std::move(executor), std::move(granted)});
      waiting_.fetch_add(1);
      ServeLocked(done);
    }
  }
  Complete(done, !closed);
}

void ByteBudget::ServeLocked(std::deque<Waiter>& granted) {
  while (!queue_.empty()) {
    Waiter& first = queue_.front();
    const uint64_t held = held_.load();
    if (held + first.bytes > limit_) break;
    Add(first.bytes);
    granted.push_back(std::move(first));
    queue_.pop_front();
    waiting_.fetch_sub(1);
  }
  if (queue_.empty() || overdraft_.load() != nullptr) return;
  // Nothing fits: the oldest waiter in the middle of a message may finish
  // it past the bound, alone.
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [](const Waiter& waiter) { return waiter.holder != nullptr; });
  if (it == queue_.end()) return;
  overdraft_.store(it->holder);
  Add(it->bytes);
  granted.push_back(std::move(*it));
  queue_.erase(it);
  waiting_.fetch_sub(1);
}

void ByteBudget::Close() {
  std::deque<Waiter> failed;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    failed.swap(queue_);
    waiting_.store(0);
  }
  Complete(failed, false);
}

void ByteBudget::Complete(std::deque<Waiter>& waiters, bool granted) {
  for (Waiter& waiter : waiters) {
    boost::asio::post(waiter.executor,
                      [callback = std::move(waiter.granted), granted] { callback(granted); });
  }
}

boost::asio::awaitable<bool> ByteBudget::Room::Take(uint64_t n,
                                                    boost::asio::any_io_executor executor) {
  if (!budget_ || n == 0) co_return true;
  if (budget_->TryTake(n)) {
    bytes_ += n;
    co_return true;
  }
  waited_ = true;
  const bool granted =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
          [&](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            budget_->Wait(n, nullptr, executor,
                          [shared](bool ok) mutable { std::move (*shared)(ok); });
          },
          boost::asio::use_awaitable);
  if (granted) bytes_ += n;
  co_return granted;
}

}  // namespace quivane
