/*
 * Keeps a wake-up count and a list of sleeping timers for each subscriber id. A task notes the
 * count, looks at its queue, then sleeps only if the count is unchanged; waking raises the count
 * and cancels the listed timers. Both halves are needed, since a cancel reaches only a wait
 * already begun.
 */
#include "persistent/delivery_wakeups.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace quivane::pubsub {

namespace asio = boost::asio;

void DeliveryWakeups::Wake(const std::string& subscriberId) {
  auto it = entries_.find(subscriberId);
  if (it == entries_.end()) return;  // no task of that id runs here
  ++it->second.wakeUps;
  for (asio::steady_timer* sleeper : it->second.sleepers) sleeper->cancel();
  it->second.sleepers.clear();
}

void DeliveryWakeups::WakeAll() {
  for (auto& [id, entry] : entries_) {
    ++entry.wakeUps;
    for (asio::steady_timer* sleeper : entry.sleepers) sleeper->cancel();
    entry.sleepers.clear();
  }
}

// `entry_` is looked up with `subscriberId_`, so that member must stay declared before it.
DeliveryWakeups::Watch::Watch(DeliveryWakeups& wakeups, std::string subscriberId,
                              const asio::any_io_executor& executor, StopSignal& stop)
    : wakeups_(wakeups),
      stop_(stop),
      subscriberId_(std::move(subscriberId)),
      entry_(&wakeups.entries_[subscriberId_]),
      sleeper_(std::make_shared<asio::steady_timer>(executor)) {
  ++entry_->tasks;
  ++wakeups.watchesBegun_;
  stop.OnSet([weak = std::weak_ptr<asio::steady_timer>(sleeper_)] {
    if (auto timer = weak.lock()) timer->cancel();
  });
}

DeliveryWakeups::Watch::~Watch() {
  auto& sleepers = entry_->sleepers;
  sleepers.erase(std::remove(sleepers.begin(), sleepers.end(), sleeper_.get()), sleepers.end());
  // The last watch of an id removes the entry, so `entry_` must not be used after this.
  if (--entry_->tasks == 0) wakeups_.entries_.erase(subscriberId_);
}

asio::awaitable<void> DeliveryWakeups::Watch::Pause(Duration duration) {
  // A stop set earlier has already cancelled the timer, with nothing waiting on it, so it must be
  // checked before each sleep.
  if (stop_.IsSet()) co_return;
  sleeper_->expires_after(duration);
  // as_tuple hands a cancelled wait back as a value instead of throwing.
  co_await sleeper_->async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> DeliveryWakeups::Watch::SleepUntilWoken(uint64_t wakeUpsBefore,
                                                              Duration limit) {
  if (entry_->wakeUps != wakeUpsBefore || stop_.IsSet()) co_return;
  sleeper_->expires_after(limit);
  entry_->sleepers.push_back(sleeper_.get());
  co_await sleeper_->async_wait(asio::as_tuple(asio::use_awaitable));
  auto& sleepers = entry_->sleepers;
  // After a timeout or a stop the timer is still listed; after a wake-up it is already gone and
  // this removes nothing.
  sleepers.erase(std::remove(sleepers.begin(), sleepers.end(), sleeper_.get()), sleepers.end());
}

}  // namespace quivane::pubsub
