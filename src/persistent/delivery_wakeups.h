// The idle delivery tasks of a persistent store, by subscriber id, so that a
// message stored for an id wakes that id's tasks at once instead of every
// task polling its queue. Each store (LevelDB, Redis) owns one. A delivery
// task holds a Watch while it runs; the id's entry goes with its last task.
// I/O thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pubsub/stop_signal.h"

namespace quivane::pubsub {

class DeliveryWakeups {
 public:
  class Watch;

  // Wakes the sleeping tasks of `subscriberId`, and tells those looking at
  // their queue right now to look once more. Nothing when no task of the
  // id runs here.
  void Wake(const std::string& subscriberId);
  // Wakes every task (say, after wake-ups may have been missed).
  void WakeAll();

  // Tests: the watches made so far, one per delivery task that got as far
  // as its id's queue (its subscription is stored by then).
  uint64_t TEST_WatchesBegun() const { return watchesBegun_; }

 private:
  struct Entry {
    uint64_t wakeUps = 0;  // so a task can tell a wake-up came while it looked
    int tasks = 0;
    std::vector<boost::asio::steady_timer*> sleepers;
  };
  // Node-based: an entry stays where it is while other ids come and go.
  std::unordered_map<std::string, Entry> entries_;
  uint64_t watchesBegun_ = 0;
};

// One delivery task's registration. Keep the owning store alive for as long
// as the watch (the task holds both).
class DeliveryWakeups::Watch {
 public:
  using Duration = std::chrono::nanoseconds;

  // The stop signal ends any sleep of this watch early, also one that begins
  // after the signal was set.
  Watch(DeliveryWakeups& wakeups, std::string subscriberId,
        const boost::asio::any_io_executor& executor, StopSignal& stop);
  ~Watch();

  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Wake-ups of the id so far: take it before looking at the queue and pass
  // it to SleepUntilWoken, so a message stored meanwhile is not slept through.
  uint64_t wakeUps() const { return entry_->wakeUps; }

  // Sleeps for `duration` (a pause between runs); only the stop ends it early.
  boost::asio::awaitable<void> Pause(Duration duration);
  // Sleeps until a wake-up of the id, the stop, or `limit`; returns at once
  // when a wake-up came after `wakeUpsBefore` was taken.
  boost::asio::awaitable<void> SleepUntilWoken(uint64_t wakeUpsBefore, Duration limit);

 private:
  DeliveryWakeups& wakeups_;
  StopSignal& stop_;
  const std::string subscriberId_;
  Entry* const entry_;
  // Shared with the stop signal's wake-up, which may run after this watch.
  std::shared_ptr<boost::asio::steady_timer> sleeper_;
};

}  // namespace quivane::pubsub
