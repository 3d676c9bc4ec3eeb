// Persistent mode: the store of every published event, and the delivery
// task of each subscriber connection that moves the messages waiting for
// its id into the connection's writer. Owns the message queue and the
// wake-up registry of idle delivery tasks. I/O thread only; LevelDB work
// goes to the blocking pool.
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

#include "pubsub/dispatcher.h"
#include "pubsub/persistence.h"
#include "pubsub/stop_signal.h"
#include "pubsub/subscriber_writer.h"
#include "store/queue.h"
#include "store/subscriber_locks.h"

namespace quivane::pubsub {

struct PersistentOptions {
  // The pause between two deliveries to one connection is half of this;
  // it is also the vacuum's period (when above zero).
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  uint64_t ttlSeconds = 3600;
  std::string queueName = "Quivane";
};

class PersistentDelivery final : public Persistence,
                                 public std::enable_shared_from_this<PersistentDelivery> {
 public:
  PersistentDelivery(boost::asio::any_io_executor executor, PersistentOptions options);

  PersistentDelivery(const PersistentDelivery&) = delete;
  PersistentDelivery& operator=(const PersistentDelivery&) = delete;

  // Opens the queue. A queue that cannot be opened ends the process with
  // the reason ("error opening message queue: %s"): serving on with a queue
  // that refuses everything would fail every subscriber in silence.
  boost::asio::awaitable<void> Open() override;

  // Stores an event under "all" and under its own type. A message that
  // cannot be stored is lost for its subscribers.
  boost::asio::awaitable<void> Store(const Event& event) override;

  // A persistent connection's delivery task: subscribes the id to the type,
  // then hands the id's waiting messages to `writer`, one at a time, until
  // `stop` is set or the writer stops. `keepAlive` holds what `stop` lives
  // in.
  boost::asio::awaitable<void> Deliver(std::shared_ptr<void> keepAlive, StopSignal& stop,
                                       std::shared_ptr<SubscriberWriter> writer,
                                       std::string subscriberId, std::string messageType) override;

  // Closes the queue, so its files are free at once (tests and shutdown,
  // once the I/O thread no longer runs deliveries).
  void Close() override;

 private:
  // One delivery: the oldest waiting message handed to `writer`, then its
  // key removed. `disconnected`: the writer stopped first (the key stays).
  struct Step {
    Error result;
    bool disconnected = false;
  };
  boost::asio::awaitable<Step> DeliverNext(const std::string& subscriberId,
                                           SubscriberWriter& writer);

  // Wakes the delivery tasks of an id whose queue has just received a key.
  void WakeDeliveries(const std::string& subscriberId);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const PersistentOptions options_;

  std::shared_ptr<Queue> queue_;  // set by Open

  // Deliveries of one id (two connections under one id) take turns, so a
  // message never goes to both.
  SubscriberLocks turns_;

  // Idle delivery tasks by subscriber id, so an enqueue wakes them instead
  // of every task polling. `wakeUps` counts the wake-ups, so a task that
  // found its queue empty can tell whether a key arrived while it looked.
  struct DeliveryWatch {
    uint64_t wakeUps = 0;
    int tasks = 0;
    std::vector<boost::asio::steady_timer*> sleepers;
  };
  std::unordered_map<std::string, DeliveryWatch> deliveryWatches_;
};

}  // namespace quivane::pubsub
