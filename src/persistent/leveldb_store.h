// Persistent mode on this server alone: the primitives of the LevelDB
// message queue for the persistent engine (persistent/persistent_engine.h).
// Owns the queue, the store's own thread (so deliveries, which use the
// blocking pool, never hold publishing back) and the wake-up registry of
// idle delivery tasks, woken by the queue's enqueue listener. I/O thread
// only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics.h"
#include "pubsub/persistence.h"
#include "persistent/persistent_engine.h"
#include "store/queue.h"

namespace quivane::pubsub {

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct PersistentOptions {
  uint64_t ttlSeconds = 0;
  std::string queueName;
  // How often expired messages are deleted.
  std::chrono::nanoseconds cleanupInterval{};
  // An id with no connection for this long and nothing waiting is
  // unsubscribed; zero: ids stay subscribed for good.
  std::chrono::nanoseconds forgetIdsAfter{};
};

// Persistent mode on LevelDB: the engine over a LevelDBStore. `metrics`,
// when given, counts store writes and deliveries; it must outlive the
// result.
std::shared_ptr<Persistence> MakeLevelDBPersistence(boost::asio::any_io_executor executor,
                                                    EngineOptions engine, PersistentOptions options,
                                                    Metrics* metrics = nullptr);

class LevelDBStore final : public PersistentStore,
                           public std::enable_shared_from_this<LevelDBStore> {
 public:
  LevelDBStore(boost::asio::any_io_executor executor, PersistentOptions options, Metrics* metrics);

  LevelDBStore(const LevelDBStore&) = delete;
  LevelDBStore& operator=(const LevelDBStore&) = delete;

  // Opens the queue. A queue that cannot be opened ends the process with
  // the reason ("error opening message queue: %s"): serving on with a queue
  // that refuses everything would fail every subscriber in silence.
  boost::asio::awaitable<void> Open() override;
  // One batch on the store's thread; a message that cannot be stored is
  // lost for its subscribers.
  boost::asio::awaitable<GroupOutcome> StoreGroup(std::vector<Event>& group,
                                                  bool& inStorage) override;
  boost::asio::awaitable<Joined> Join(const std::string& id, const std::string& type,
                                      StopSignal& stop) override;
  void Left(const std::string& id) override;
  // A queue that cannot be read counts as empty: the delivery sleeps until
  // woken, so a failing store is not read in a tight loop.
  boost::asio::awaitable<TakenRun> TakeRun(const std::string& id, const std::string& token,
                                           size_t maxMessages) override;
  boost::asio::awaitable<Error> AcknowledgeThrough(const std::string& id, const std::string& token,
                                                   const TakenRun& run, uint64_t through,
                                                   size_t written) override;
  // An empty error while the store answers a read ("queue was not opened
  // yet" before Open and after Close).
  boost::asio::awaitable<Error> Check() override;
  boost::asio::awaitable<void> RefreshWaitingKeys() override;
  // Writes the leftovers, then closes the queue, so its files are free at
  // once (once the I/O thread no longer runs and no store job is under way).
  void Close(const std::vector<Event>& leftovers) override;

 private:
  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const PersistentOptions options_;
  Metrics* const metrics_;  // null: metrics off

  std::shared_ptr<Queue> queue_;  // set by Open
  // The store's writes, one at a time, in order.
  boost::asio::thread_pool storeLane_{1};
};

}  // namespace quivane::pubsub
