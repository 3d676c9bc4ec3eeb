/*
 * Keeps publish answers by key in memory, so a repeated request gets the first one back. Take
 * either claims a key, returns its kept answer or waits; the claimant then ends its claim with
 * Keep or Release, which wakes those waiting to look again.
 */
#include "pubsub/idempotency.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quivane::pubsub {

namespace asio = boost::asio;

LocalIdempotencyKeys::LocalIdempotencyKeys(asio::any_io_executor executor, size_t maxKeys,
                                           std::chrono::nanoseconds window)
    : executor_(std::move(executor)), maxKeys_(maxKeys), window_(window) {}

LocalIdempotencyKeys::~LocalIdempotencyKeys() = default;

void LocalIdempotencyKeys::Expire() {
  const auto now = std::chrono::steady_clock::now();
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    // Too many answers, or a front past the window, drops the oldest: with maxKeys_ 2, a third
    // kept answer evicts the first. Keys still publishing are not in order_, so they neither count
    // nor expire.
    if (order_.size() <= maxKeys_ && now - it->second.kept < window_) break;
    entries_.erase(it);
    order_.pop_front();
  }
}

asio::awaitable<IdempotencyKeys::Claim> LocalIdempotencyKeys::Take(const std::string& key) {
  for (;;) {
    Expire();
    auto [it, inserted] = entries_.try_emplace(key);
    if (inserted) {
      it->second.settled = std::make_shared<asio::steady_timer>(executor_);
      co_return Claim{};
    }
    if (it->second.answer) co_return Claim{it->second.answer, std::nullopt};
    // Its first request is still publishing: its answer is this one's.
    std::shared_ptr<asio::steady_timer> settled = it->second.settled;
    settled->expires_at(asio::steady_timer::time_point::max());
    co_await settled->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> LocalIdempotencyKeys::Keep(const std::string& key, KeptAnswer answer) {
  auto it = entries_.find(key);
  if (it == entries_.end()) co_return;
  it->second.answer = std::move(answer);
  it->second.kept = std::chrono::steady_clock::now();
  order_.push_back(key);
  it->second.settled->cancel();
  Expire();
}

asio::awaitable<void> LocalIdempotencyKeys::Release(const std::string& key) {
  auto it = entries_.find(key);
  // An answered key stays, since Expire relies on every key in order_ having an entry.
  if (it == entries_.end() || it->second.answer) co_return;
  // Moved out first, so the timer outlives its erased entry and can still be cancelled.
  std::shared_ptr<asio::steady_timer> settled = std::move(it->second.settled);
  entries_.erase(it);
  settled->cancel();
}

}  // namespace quivane::pubsub
