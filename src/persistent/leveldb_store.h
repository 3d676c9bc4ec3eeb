// Persistent mode on this server alone: the primitives of the LevelDB
// message queue for the persistent engine (persistent/persistent_engine.h).
// Owns the queue, the store's own thread (so deliveries, which use the
// blocking pool, never hold publishing back) and the wake-up registry of
// idle delivery tasks, woken by the queue's enqueue listener. I/O thread
// only.
//
// A store that fails to write (a full disk, a failing device) is never
// silent and never stops delivery: the first failed write is logged at
// once with its reason, then at most every few seconds with a count, and
// counted in quivane_store_failed_writes_total; the health check reports
// the store down; the group being stored waits and is stored once the
// store takes writes again (publishers wait behind it, within the waiting
// limits), while deliveries go on from what the store holds, their
// removals kept here until they can be written. The store is opened again
// once its file system has room for that (a failed write leaves LevelDB's
// log torn, see Queue::WriteFault), and the line "store: writes succeed
// again" tells when it is back.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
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
  // One batch on the store's thread. While the store refuses writes for a
  // cause that can pass, the group waits and goes again (nothing of it is
  // stored twice); what it refuses for good is dropped and logged with its
  // count, as is a message larger than the store's file system.
  boost::asio::awaitable<GroupOutcome> StoreGroup(std::vector<Event>& group,
                                                  bool& inStorage) override;
  boost::asio::awaitable<Joined> Join(const std::string& id, const std::string& type,
                                      StopSignal& stop) override;
  void Left(const std::string& id, const std::string& type, const std::string& token) override;
  // A queue that cannot be read is logged and asked again after a wait.
  // Messages delivered whose removal the store has not taken yet are passed
  // over.
  boost::asio::awaitable<TakenRun> TakeRun(const std::string& id, const std::string& token,
                                           size_t maxMessages) override;
  // A removal the store does not take is kept here and written once it
  // takes writes again: the run was written to the socket, so it never goes
  // out again from this process (after a restart meanwhile it would).
  boost::asio::awaitable<Error> AcknowledgeThrough(const std::string& id, const std::string& token,
                                                   const TakenRun& run, uint64_t through,
                                                   size_t written) override;
  // An empty error while the store answers a read and takes writes ("queue
  // was not opened yet" before Open and after Close; "writes fail since
  // ..." with the reason while writes fail).
  boost::asio::awaitable<Error> Check() override;
  // From a failed write until a write succeeds again.
  bool RefusesWrites() const override { return faults_.failing; }
  boost::asio::awaitable<void> RefreshWaitingKeys() override;
  // Ends the waits for writes and the recovery.
  void Stop() override;
  // Writes what the shutdown came upon and the leftovers, and the removals
  // still waiting, then closes the queue, so its files are free at once
  // (once the I/O thread no longer runs and no store job is under way);
  // what it could not write is counted in the log.
  void Close(const std::vector<Event>& leftovers) override;

 private:
  // A write failed (or was refused for an earlier failure): logged at once,
  // then at a bounded rate; starts the recovery.
  void ReportFault(const prefixqueue::WriteFault& fault);
  // Opens the store again once there is room, then writes the removals kept
  // meanwhile, until a write succeeds.
  boost::asio::awaitable<void> RecoverWrites();
  void WritesBack();
  // Waits while the store refuses writes for a cause that can pass.
  boost::asio::awaitable<void> WaitForWrites();
  // A read, or a removal, that failed for a cause other than a write fault.
  void ReportOtherFailure(const char* what, const Error& err);
  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const PersistentOptions options_;
  Metrics* const metrics_;  // null: metrics off

  std::shared_ptr<Queue> queue_;  // set by Open
  uint64_t capacity_ = 0;         // of the store's file system, at Open; 0: unknown
  bool stopped_ = false;

  // Failed writes, from the first until a write succeeds again.
  struct Faults {
    bool failing = false;
    bool canPass = true;
    Error reason;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point lastLine;
    uint64_t failed = 0;      // since the first
    uint64_t sinceLine = 0;   // since the last line
    bool recovering = false;  // RecoverWrites runs
  };
  Faults faults_;
  // Never expires: cancelled to wake WaitForWrites when writes go again.
  boost::asio::steady_timer writesBack_;
  boost::asio::steady_timer recoveryPause_;
  // The retry timers of connections waiting to subscribe their id.
  std::vector<boost::asio::steady_timer*> subscribeWaiters_;
  // Reads and removals that failed otherwise, for their bounded log lines.
  std::chrono::steady_clock::time_point otherLine_;
  uint64_t otherSinceLine_ = 0;
  // By id, the position through which its messages were written to a
  // socket but their removal not yet taken by the store.
  std::unordered_map<std::string, uint64_t> deliveredThrough_;
  // The group the shutdown came upon while it waited for writes.
  std::vector<Event> givenUp_;

  // The store's writes, one at a time, in order.
  boost::asio::thread_pool storeLane_{1};
};

}  // namespace quivane::pubsub
