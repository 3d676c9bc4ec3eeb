// Persistent mode: the store of every published event, and the delivery
// task of each subscriber connection that moves the messages waiting for
// its id into the connection's writer. Owns the message queue, the events
// waiting to be stored, the store's own thread (so deliveries, which use the
// blocking pool, never hold publishing back) and the wake-up registry of
// idle delivery tasks. I/O thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/metrics.h"
#include "pubsub/delivery_wakeups.h"
#include "pubsub/dispatcher.h"
#include "pubsub/persistence.h"
#include "pubsub/stop_signal.h"
#include "pubsub/subscriber_writer.h"
#include "store/queue.h"
#include "base/subscriber_locks.h"

namespace quivane::pubsub {

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct PersistentOptions {
  // The pause between two deliveries to one connection is half of this.
  std::chrono::nanoseconds interval{};
  uint64_t ttlSeconds = 0;
  std::string queueName;
  // How often expired messages are deleted.
  std::chrono::nanoseconds cleanupInterval{};
  // Events that may wait for the store while it writes, and their bytes.
  size_t maxWaitingStores = 0;
  size_t maxWaitingStoreBytes = 0;
  // Messages read, handed over and removed together by a delivery without
  // pacing.
  size_t runMessages = 0;
  // An idle delivery looks at its queue this often, woken or not.
  std::chrono::nanoseconds idlePoll{};
  // An id with no connection for this long and nothing waiting is
  // unsubscribed; zero: ids stay subscribed for good.
  std::chrono::nanoseconds forgetIdsAfter{};
};

class PersistentDelivery final : public Persistence,
                                 public std::enable_shared_from_this<PersistentDelivery> {
 public:
  // `metrics`, when given, counts store writes and deliveries; it must
  // outlive the delivery.
  PersistentDelivery(boost::asio::any_io_executor executor, PersistentOptions options,
                     Metrics* metrics = nullptr);

  PersistentDelivery(const PersistentDelivery&) = delete;
  PersistentDelivery& operator=(const PersistentDelivery&) = delete;

  // Opens the queue. A queue that cannot be opened ends the process with
  // the reason ("error opening message queue: %s"): serving on with a queue
  // that refuses everything would fail every subscriber in silence.
  boost::asio::awaitable<void> Open() override;

  // Stores an event under "all" and under its own type, in the order of
  // the calls. Events that arrive while the store writes are written
  // together, as one group; the call waits only while too many wait. A
  // message that cannot be stored is lost for its subscribers.
  boost::asio::awaitable<void> Store(const Event& event) override;

  // A persistent connection's delivery task: subscribes the id to the type,
  // then hands the id's waiting messages to `writer`, one at a time, until
  // `stop` is set or the writer stops. `keepAlive` holds what `stop` lives
  // in.
  boost::asio::awaitable<void> Deliver(std::shared_ptr<void> keepAlive, StopSignal& stop,
                                       std::shared_ptr<SubscriberWriter> writer,
                                       std::string subscriberId, std::string messageType) override;

  // Writes the events still waiting, then closes the queue, so its files
  // are free at once (tests and shutdown, once the I/O thread no longer
  // runs and no store job is under way).
  void Close() override;

  // Health: an empty error while the store answers a read ("queue was not
  // opened yet" before Open and after Close).
  boost::asio::awaitable<Error> CheckStore() override;

  // Sets the metrics' gauge of waiting keys from the store.
  boost::asio::awaitable<void> RefreshWaitingKeys() override;

  uint64_t TEST_DeliveriesBegun() const override { return wakeups_.TEST_WatchesBegun(); }

 private:
  // One run: the oldest waiting messages (at most `maxMessages`) handed to
  // `writer`, then the keys of those written to the socket removed.
  // `disconnected`: the writer stopped first (the keys of what it did not
  // write stay).
  struct Step {
    Error result;
    bool disconnected = false;
  };
  boost::asio::awaitable<Step> DeliverRun(const std::string& subscriberId,
                                          SubscriberWriter& writer, size_t maxMessages);

  // Writes the waiting events, group after group, on the store's thread.
  boost::asio::awaitable<void> StoreWaiting();

  // Wakes the delivery tasks of an id whose queue has just received a key.
  void WakeDeliveries(const std::string& subscriberId);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const PersistentOptions options_;
  Metrics* const metrics_;  // null: metrics off

  std::shared_ptr<Queue> queue_;  // set by Open

  // Events not yet handed to the store's thread, in order, and their bytes.
  std::vector<Event> waitingStores_;
  size_t waitingStoreBytes_ = 0;
  bool storing_ = false;  // StoreWaiting runs
  // The dispatcher, while too many events wait.
  std::optional<boost::asio::any_completion_handler<void()>> storeRoomWaiter_;
  // The store's writes, one at a time, in order.
  boost::asio::thread_pool storeLane_{1};

  // Deliveries of one id (two connections under one id) take turns, so a
  // message never goes to both.
  SubscriberLocks turns_;

  // Idle delivery tasks by subscriber id, woken by a stored message.
  DeliveryWakeups wakeups_;
};

}  // namespace quivane::pubsub
