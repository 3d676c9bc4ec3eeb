// Persistent mode's one engine, whatever the storage: the batching of stores
// (events wait in order, go to the storage in groups, and hold the
// dispatcher back once too many wait) and each subscriber connection's
// delivery loop (turns per id, runs handed to the writer and acknowledged
// only once written, wake-ups, pacing). A storage (LevelDB on this server,
// Redis for a cluster) supplies only its primitives, as a PersistentStore.
// I/O thread only; the engine owns its store.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/message.h"
#include "base/metrics.h"
#include "persistent/subscriber_locks.h"
#include "persistent/delivery_wakeups.h"
#include "pubsub/dispatcher.h"
#include "pubsub/persistence.h"
#include "pubsub/stop_signal.h"
#include "pubsub/subscriber_writer.h"

namespace quivane::pubsub {

// What keeps a taken run to its delivery while the writer writes it (a
// lease that others respect, renewed meanwhile). A storage without one
// leaves TakenRun::hold null.
class RunHold {
 public:
  virtual ~RunHold() = default;
  // The run went to another delivery: hand over no more of it.
  virtual bool Lost() const = 0;
  // The writer is done with the run: no more renewals.
  virtual void End() = 0;
};

// A message waiting for an id, at its position in the id's queue.
struct WaitingMessage {
  uint64_t position = 0;
  Message message;
};

// The oldest messages waiting for an id, taken (not yet removed) for one run.
struct TakenRun {
  enum Kind {
    kMessages,  // `messages` (possibly none: only expired ones were found)
    kEmpty,     // nothing waits: sleep until woken
    kStale,     // only expired messages were found and are gone: ask again
    kBusy,      // another delivery of the id holds the run: ask again later
    kFailed,    // the storage did not answer: ask again after a wait
    kGone,      // the storage lost this delivery's subscription and could not
                // make it again: the connection is closed, so that it comes
                // back and subscribes anew
  };
  Kind kind = kEmpty;
  std::vector<WaitingMessage> messages;
  uint64_t first = 0;  // the first position looked at
  uint64_t last = 0;   // the last one, maybe of a message that expired meanwhile
  std::shared_ptr<RunHold> hold;
};

// A group of events as the storage took it: `stored` are in it, `failed`
// never will be (the storage logged why); neither when the shutdown came
// first.
struct GroupOutcome {
  size_t stored = 0;
  size_t failed = 0;
  bool givenUp = false;
};

// The primitives of one storage. Called on the I/O thread, by one engine.
class PersistentStore {
 public:
  virtual ~PersistentStore() = default;

  // Readies the storage; one that cannot be reached ends the process with
  // the reason. Wakes `wakeups()` whenever an id receives a message.
  virtual boost::asio::awaitable<void> Open() = 0;

  // Stores the events, in order, under "all" and each under its type.
  // `inStorage` is set once the group is in the storage for good even if
  // not yet in every id's queue (the shutdown does not count it as lost),
  // or in the storage's own hands (see Drain). A storage may take an
  // event's receipt out of it (the engine then leaves it alone) and
  // complete it itself once the event is stored.
  virtual boost::asio::awaitable<GroupOutcome> StoreGroup(std::vector<Event>& group,
                                                          bool& inStorage) = 0;

  // A delivery task begins: subscribes `id` to `type` (waiting, while the
  // storage says "not now", until `stop`); `token` names this delivery to
  // the storage from now on (also when it failed, for Left). An error: the
  // delivery ends.
  struct Joined {
    Error err;
    std::string token;
    // The store logged the failure already (it waited for it to pass).
    bool told = false;
  };
  virtual boost::asio::awaitable<Joined> Join(const std::string& id, const std::string& type,
                                              StopSignal& stop) = 0;
  // How often a connected delivery says it is still there (StillHere); zero:
  // never.
  virtual std::chrono::nanoseconds stillHereEvery() const { return {}; }
  virtual boost::asio::awaitable<void> StillHere(const std::string& id, const std::string& type) {
    co_return;
  }
  // The delivery task ended (also when Join failed, and on teardown);
  // `token` is Join's.
  virtual void Left(const std::string& id, const std::string& type, const std::string& token) {}

  // Up to `maxMessages` of the oldest messages waiting for `id`, left in
  // its queue until AcknowledgeThrough.
  virtual boost::asio::awaitable<TakenRun> TakeRun(const std::string& id, const std::string& token,
                                                   size_t maxMessages) = 0;
  // Removes the id's messages through position `through` once `written` of
  // `run` reached the socket (and gives up the run's hold).
  virtual boost::asio::awaitable<Error> AcknowledgeThrough(const std::string& id,
                                                           const std::string& token,
                                                           const TakenRun& run, uint64_t through,
                                                           size_t written) = 0;

  // Health: an empty error while the storage answers.
  virtual boost::asio::awaitable<Error> Check() = 0;
  // Sets the metrics' gauge of waiting keys, if the storage can count them.
  virtual boost::asio::awaitable<void> RefreshWaitingKeys() { co_return; }
  // The largest message the storage takes now.
  virtual uint64_t MaxMessageSize() const { return std::numeric_limits<uint64_t>::max(); }
  // Whether the storage refuses writes now (what it is given waits until
  // it takes them again).
  virtual bool RefusesWrites() const { return false; }
  // Shutdown: waits until what StoreGroup handed on is stored, or
  // `deadline` (a storage whose StoreGroup returns before its events are
  // stored everywhere).
  virtual boost::asio::awaitable<void> Drain(std::chrono::steady_clock::time_point deadline) {
    co_return;
  }
  // The shutdown could not wait for these events to be stored (possibly
  // none: a storage that holds more of its own counts them too).
  virtual void LogNotStored(size_t inFlight, size_t waiting) {}
  // Ends the storage's own tasks (readers, retries, connections).
  virtual void Stop() {}
  // Releases the storage, with the events that never reached StoreGroup
  // (a storage that can still write them, does).
  virtual void Close(const std::vector<Event>& leftovers) = 0;

  DeliveryWakeups& wakeups() { return wakeups_; }

 protected:
  // Idle delivery tasks by subscriber id, woken by a stored message.
  DeliveryWakeups wakeups_;
};

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct EngineOptions {
  // The pause between two deliveries to one connection is half of this.
  std::chrono::nanoseconds interval{};
  // Messages taken, handed over and acknowledged together by a delivery
  // without pacing.
  size_t runMessages = 0;
  // An idle delivery looks at its queue this often, woken or not.
  std::chrono::nanoseconds idlePoll{};
  // Another delivery of the id holds the run: ask again after this.
  std::chrono::nanoseconds busyRetry{};
  // Events that may wait for the storage, and their bytes; beyond them
  // Store waits.
  size_t maxWaitingStores = 0;
  size_t maxWaitingStoreBytes = 0;
  // The storage's own (set by its Make...Persistence): events per group,
  // zero for all that wait; whether the group being stored counts against
  // the waiting limits (a storage that may keep a group for long, as one
  // that is away).
  size_t maxStoreGroup = 0;
  bool countGroupInFlight = false;
  // Each publisher waits until its message's group is stored (the
  // storage's replica wait, for one) before its next message is read.
  bool holdPublishers = false;
  Metrics* metrics = nullptr;  // null: nothing is counted
};

class PersistentEngine final : public Persistence,
                               public std::enable_shared_from_this<PersistentEngine> {
 public:
  PersistentEngine(boost::asio::any_io_executor executor, EngineOptions options,
                   std::shared_ptr<PersistentStore> store);

  PersistentEngine(const PersistentEngine&) = delete;
  PersistentEngine& operator=(const PersistentEngine&) = delete;

  boost::asio::awaitable<void> Open() override;
  // Events that arrive while a group is stored go together, as the next
  // group. The call never waits: the dispatcher goes on taking
  // registrations (subscribers connect while the storage is away); it is
  // the event's publisher that waits, on its receipt, while too many
  // events wait for the storage (or, with holdPublishers, until its event
  // is stored).
  boost::asio::awaitable<void> Store(const Event& event) override;
  bool HoldsPublishers() const override { return true; }
  bool HasRoom() const override { return !options_.holdPublishers && !stopped_ && HasStoreRoom(); }
  boost::asio::awaitable<void> Deliver(std::shared_ptr<void> keepAlive, StopSignal& stop,
                                       std::shared_ptr<SubscriberWriter> writer,
                                       std::string subscriberId, std::string messageType) override;
  // Waits until what Store took is stored and the runs in hand are
  // acknowledged (or written again would be), or `limit` passed.
  boost::asio::awaitable<void> Flush(std::chrono::nanoseconds limit) override;
  uint64_t MaxMessageSize() const override { return store_->MaxMessageSize(); }
  bool RefusesWrites() const override { return store_->RefusesWrites(); }
  boost::asio::awaitable<Error> CheckStore() override;
  boost::asio::awaitable<void> RefreshWaitingKeys() override;
  void Stop() override;
  void Close() override;

  uint64_t TEST_DeliveriesBegun() const override { return store_->wakeups().TEST_WatchesBegun(); }

 private:
  enum class Step { kDelivered, kStale, kBusy, kIdle, kFailed, kDisconnected, kGone };
  // One run: the id's oldest waiting messages handed to `writer`, then
  // those written to the socket removed.
  boost::asio::awaitable<Step> DeliverRun(const std::string& subscriberId, const std::string& token,
                                          SubscriberWriter& writer, size_t maxMessages);
  // Stores the waiting events, group after group.
  boost::asio::awaitable<void> StoreWaiting();
  bool HasStoreRoom() const;
  // Flush's wait ends early: nothing may be left for it to wait for.
  void WakeFlush();
  // Lets the publishers held at the waiting limits read on, as far as
  // there is room.
  void ReleaseHeldPublishersIfRoom();
  // Completes the store receipts of `events` (see HoldsPublishers).
  static void ReleasePublishers(const std::vector<Event>& events);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const EngineOptions options_;
  const std::shared_ptr<PersistentStore> store_;

  bool stopped_ = false;
  // DeliverRun between taking a run and its acknowledgement.
  size_t runsInHand_ = 0;

  // Events not yet handed to the store, in order, and their bytes; the
  // group in the store's hands and its bytes.
  std::vector<Event> waitingStores_;
  size_t waitingStoreBytes_ = 0;
  size_t inFlightStores_ = 0;
  size_t inFlightStoreBytes_ = 0;
  bool inFlightInStorage_ = false;
  bool storing_ = false;  // StoreWaiting runs
  // The receipts of publishers held because too many events waited when
  // theirs came, oldest first (each publisher has at most one here).
  std::deque<std::shared_ptr<StoreReceipt>> heldPublishers_;

  // Deliveries of one id (two connections under one id) take turns, so a
  // message never goes to both.
  SubscriberLocks turns_;

  // Flush waits on it until its limit, or until cancelled by WakeFlush.
  boost::asio::steady_timer flushWait_;
};

}  // namespace quivane::pubsub
