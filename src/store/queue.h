// Queue: the persistent message queue of persistent mode. A message store
// (LevelDB, home/<name>/msg.db) keeps each message under its save time and
// type, plus the subscription records; a prefix queue (home/<name>/subs.db)
// keeps, per subscriber id, the keys of the messages it has yet to receive;
// a vacuum task deletes messages older than the time-to-live.
//
// Made by NewQueue and shared (shared_ptr) by its users. All operations may
// be called from any thread and block on LevelDB: callers on the socket
// thread run them through RunBlocking. Owns both stores and the vacuum task.
//
// A write that fails (a full disk) stops writes to both stores until
// Reopen: see WriteFault. Reads go on meanwhile, so what the stores hold
// can still be delivered.
#pragma once

#include <leveldb/db.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "prefixqueue/prefix_queue.h"
#include "base/errors.h"
#include "base/message.h"
#include "store/queue_options.h"
#include "base/periodic_task.h"

namespace quivane {

// "message is stale": Peek met the key of a message the vacuum deleted;
// the key has left the subscriber's queue.
extern const Error ErrStaleMessage;

// Makes a queue named `name` (its directory under the home directory and
// part of every subscription key) with the default message types used by
// Subscribe when given none, then applies `options` in order. Touches
// nothing on disk; the error is always empty.
Result<std::shared_ptr<Queue>> NewQueue(std::string name, std::vector<std::string> messageTypes,
                                        const QueueOptions& options = {});

class Queue {
 public:
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  // Closes the queue if it is open.
  ~Queue();

  // Opens (creating when missing) both stores under home/<name>/ and starts
  // the vacuum task, which runs Vacuum every cleanup interval. Errors: a
  // cleanup interval of zero or less ("invalid cleanup interval: ..."),
  // the home directory's, the stores' own errors unchanged, and "queue is
  // already open". On an error nothing stays open.
  Error Open();

  // Stops the vacuum task (waiting for a running Vacuum), then closes both
  // stores. "queue was not opened yet" when not open.
  Error Close();

  // Saves `data` under a new message key (a save time later than every
  // earlier one of this queue, then the type), then appends the key to the
  // queue of every subscriber id subscribed to `messageType`, in one atomic
  // step, and tells the enqueue listener each id that took it. A message
  // nobody subscribes to is saved all the same. Errors: "queue was not
  // opened yet", "error saving data to message store: %s", "error retreiving
  // subscriptions for %s: %s", "error loading data to %s Queue: %s" (the
  // ids that could take the key keep it).
  Error Enqueue(std::string_view messageType, std::string_view data);

  // One message to store: its type and its bytes.
  struct ToStore {
    std::string_view messageType;
    std::string_view data;
  };

  // Enqueue of each message in order, as a group: every message saved in
  // one batch of the message store, every key appended in one batch of the
  // subscribers' queues, each listener told once. Leaves the same records
  // as one Enqueue per message. One error per message, as Enqueue gives.
  std::vector<Error> EnqueueBatch(std::span<const ToStore> messages);

  // A group of messages on its way into the stores, as EnqueueBatch stores
  // it, but in steps that an attempt after a failed write goes on from:
  // the messages keep the keys of the first attempt, and what an attempt
  // wrote is not written again, so nothing is stored twice. (A write
  // LevelDB reports failed is not in the store: the log record it began is
  // torn, and a reopening drops it.)
  struct Group {
    explicit Group(std::vector<ToStore> toStore)
        : messages(std::move(toStore)), errors(messages.size()) {}
    std::vector<ToStore> messages;  // the bytes belong to the caller
    std::vector<std::string> keys;  // set by the first attempt
    bool saved = false;             // the messages are in the message store
    bool done = false;              // and their keys in the ids' queues
    // Per message, what kept it from some or all of its ids for good (an
    // id whose queue cannot be read, a failed lookup of the subscriptions).
    std::vector<Error> errors;
  };
  // Goes on with `group`: done, or the write fault that stopped it (nothing
  // of the failed step is stored; try again after Reopen).
  prefixqueue::WriteFault EnqueueGroup(Group& group);

  // A message found for a subscriber and not yet acknowledged.
  struct Pending {
    uint64_t itemId = 0;
    Message message;
  };

  // The oldest message waiting for `subscriberId`; its key stays in the
  // id's queue until Acknowledge, so a message handed over but never
  // written is found again. Deliveries of one id must take turns (see
  // SubscriberLocks), or two would get the same message. Errors:
  // ErrStaleMessage when the key's message was vacuumed (the key is
  // removed); "error retrieving next message id for subscriber %s: %s" for
  // an empty queue or a failed read of it; "error retrieving message of id:
  // %s for susbcriber: %s: %s" for a failed read of the message; "queue was
  // not opened yet".
  Result<Pending> Peek(const std::string& subscriberId);

  // Removes the key that Peek returned as `itemId` from the head of the
  // id's queue, once its message was handed over. Errors: "queue was not
  // opened yet", "error removing delivered message id for subscriber %s:
  // %s" (also when the head is another key).
  Error Acknowledge(const std::string& subscriberId, uint64_t itemId);

  // Up to `maxMessages` of the oldest keys waiting for `subscriberId`, with
  // their messages, read in one pass and left in place. Keys whose message
  // was vacuumed have no entry in `messages` but count in `lastItemId`, so
  // a run of them is skipped with one AcknowledgeThrough. Errors as Peek,
  // except that stale keys are not one.
  struct Run {
    std::vector<Pending> messages;
    uint64_t firstItemId = 0;  // the first key looked at
    uint64_t lastItemId = 0;   // the last key looked at
  };
  // Keys up to `after` are passed over (delivered already, their removal
  // still to come). A key whose message the store lost (a damaged log, not
  // expired) is passed over like a vacuumed one.
  // `nothingWaits`, when given, tells an empty queue from a failed read.
  Result<Run> PeekRun(const std::string& subscriberId, size_t maxMessages, uint64_t after = 0,
                      bool* nothingWaits = nullptr);

  // Removes the id's keys up to and including `itemId` in one batch (those
  // already gone, e.g. trimmed by the vacuum, are passed over). Errors:
  // "queue was not opened yet", "error removing delivered message id for
  // subscriber %s: %s".
  Error AcknowledgeThrough(const std::string& subscriberId, uint64_t itemId);

  // Deletes, in one batch, every message saved at now - time-to-live or
  // earlier; then removes the keys of such messages from the head of every
  // subscriber's queue (in batches), so the queues of ids that stay away
  // hold no more than the live messages; then, with an idle-id limit,
  // unsubscribes the ids it allows (see Connected). Errors: "queue was not
  // opened yet", "error accessing stale messages: %s", the batch write's
  // error unchanged, "error trimming expired message ids: %s", "error
  // unsubscribing: %s".
  Error Vacuum();

  // With an idle-id limit (ForgetIdsAfterQueueOption): the id has a
  // connection now (call before Subscribe), or one of its connections
  // ended. The vacuum unsubscribes, from every type, an id with no
  // connection for the limit (counted from Open for ids not seen since)
  // whose queue holds nothing. In memory only; without the limit they do
  // nothing. Never block.
  void Connected(const std::string& subscriberId);
  void Disconnected(const std::string& subscriberId);
  // Ids unsubscribed so for by the limit.
  uint64_t ForgottenIds() const { return forgottenIds_.load(); }

  // Records, durably and idempotently, that `subscriberId` is subscribed to
  // each of `messageTypes` (the default types when empty). Errors: "queue
  // was not opened yet", "error subscribing: %s" (an id holding the byte
  // 0x00 is refused this way before anything is written; otherwise the
  // subscriptions written before the failure stay).
  Error Subscribe(const std::string& subscriberId, const std::vector<std::string>& messageTypes);

  // Removes the id's subscriptions to each given type; an empty list does
  // nothing. Errors: "queue was not opened yet", "error unsubscribing: %s".
  Error Unsubscribe(const std::string& subscriberId, const std::vector<std::string>& messageTypes);

  // Removes both stores from disk (the directory home/<name> stays). Only
  // on a queue that is not open: "the queue is still open. Close it first".
  Error Clear();

  // `listener(id)` is called after a message key was appended to id's queue,
  // on the thread that ran Enqueue (usually a blocking-pool thread); the
  // listener posts to its own executor. Replaces any earlier listener.
  void SetEnqueueListener(std::function<void(const std::string& subscriberId)> listener);

  bool IsOpen() const { return isOpen_.load(); }

  // The write that failed in either store, after which neither takes a
  // write until Reopen (a failed write may have left a torn record at the
  // end of a store's log, and LevelDB would append the next writes after
  // it: a later opening would drop them with it). Every write meanwhile
  // fails with it. Empty while writes go.
  prefixqueue::WriteFault WriteFault() const;
  // `listener(fault)` is told of every write that failed or was refused
  // for a fault, on the thread of that write; Reopen's failures count as
  // writes. Replaces any earlier listener.
  void SetWriteFaultListener(std::function<void(const prefixqueue::WriteFault&)> listener);

  // Whether the file system of the stores has room for a Reopen: LevelDB's
  // recovery writes what the stores' logs hold into tables before anything
  // else, and an opening that fails for lack of room leaves nothing open.
  struct Room {
    uint64_t available = 0;
    uint64_t needed = 0;
    bool enough() const { return available >= needed; }
  };
  Room RoomToReopen();
  // The size of the stores' file system (0 when unknown).
  uint64_t FileSystemCapacity();

  // Closes both stores and opens them again, which ends a write fault
  // (LevelDB drops a torn record at the end of a log while it recovers,
  // counted in the log line that tells what a recovery dropped). While it
  // runs every other operation waits. Errors: "queue was not opened yet",
  // the stores' own; on an error the queue is not open until a Reopen
  // succeeds.
  Error Reopen();
  // A small write to each store: whether both take writes.
  Error ProbeWrites();

  // A cheap read of the message store, for health checks: an empty error
  // when it answers. Errors: "queue was not opened yet", the store's own.
  Error Check();

  // The message keys waiting in the queues of all subscriber ids (0 when
  // not open).
  uint64_t WaitingKeys();

 private:
  friend Result<std::shared_ptr<Queue>> NewQueue(std::string, std::vector<std::string>,
                                                 const QueueOptions&);
  friend struct TTLInSecondsQueueOption;
  friend struct CleanupIntervalQueueOption;
  friend struct TEST_ClockQueueOption;
  friend struct ForgetIdsAfterQueueOption;

  Queue(std::string name, std::vector<std::string> messageTypes);

  // Steps of the operations above; each expects stateMutex_ held (shared).
  Result<std::string> saveDataToStore(std::string_view messageType, std::string_view data);
  Result<std::vector<std::string>> getSubscriberIdsForMessageType(std::string_view messageType);
  // A save time later than every one handed out before.
  int64_t nextSaveTime();
  // Opens both stores (Open, Reopen), with lifecycleMutex_ held (and
  // stateMutex_ too when `holdingState`); then logs what LevelDB dropped
  // while recovering them and what was lost with it, `when` saying why
  // they were opened (when holding the state, the caller does that with
  // pendingDamage_ once it let go).
  Error openStores(const char* when, bool holdingState);
  void ReportDamage(const prefixqueue::DamageLog::Damage& storeDamage, const char* when);
  // Writes `batch` to the message store, unless a write fault stops writes.
  Error CommitToStore(leveldb::WriteBatch& batch);
  // The fault of either store; expects stateMutex_ held.
  prefixqueue::WriteFault faultLocked() const;
  void TellFaultListener(const prefixqueue::WriteFault& fault);
  // Tells the listener of a failed write, if there is a fault (the message
  // store's or the prefix queue's); expects stateMutex_ held.
  void NoteWriteFailure();
  void NoteOpenFailure(const Error& err);
  // The vacuum task's work: Vacuum, and a line (at a bounded rate) when it
  // fails otherwise than for a write fault.
  void VacuumAndTell();
  // Vacuum's steps.
  Error expireMessages();
  Error forgetIdleIds();
  Error clear();

  // Settings, written by NewQueue's options before the queue is shared.
  const std::string name_;
  const std::vector<std::string> messageTypes_;
  uint64_t timeToLiveInSeconds_ = 21600;  // 6 hours
  std::chrono::nanoseconds cleanupInterval_ = std::chrono::hours(1);
  std::function<int64_t()> clock_;
  std::chrono::nanoseconds forgetAfter_{0};  // 0: ids stay subscribed for good

  // Held by Open, Close and Clear for their whole run, so they never
  // overlap; never taken by the other operations (Close waits for a
  // running Vacuum while holding it).
  std::mutex lifecycleMutex_;
  // Shared by every operation while it uses the stores; exclusive while
  // Open and Close set or drop them, so a store is never closed under a
  // running operation.
  mutable std::shared_mutex stateMutex_;
  // The message store's info log: made before the store and gone after it.
  std::unique_ptr<prefixqueue::DamageLog> storeLog_;
  std::unique_ptr<leveldb::DB> store_;
  // What the message store's last opening dropped (under lifecycleMutex_).
  prefixqueue::DamageLog::Damage pendingDamage_;
  std::unique_ptr<prefixqueue::PrefixQueue> pq_;
  std::atomic<bool> isOpen_{false};
  // Owned by Open and Close (under lifecycleMutex_).
  std::unique_ptr<Task> cleanupTask_;
  // Failed vacuums since their last line (the vacuum task's thread only).
  uint64_t vacuumFailures_ = 0;
  std::chrono::steady_clock::time_point lastVacuumLine_;

  std::mutex saveTimeMutex_;
  int64_t lastSaveTimeNs_;  // guarded by saveTimeMutex_

  // Connections and last sightings of ids, for the idle-id limit.
  struct Presence {
    int connections = 0;
    int64_t lastSeenNs = 0;
  };
  std::mutex presenceMutex_;
  std::unordered_map<std::string, Presence> presence_;  // guarded by presenceMutex_
  int64_t openedAtNs_ = 0;                              // set by Open
  std::atomic<uint64_t> forgottenIds_{0};

  std::mutex listenerMutex_;
  std::function<void(const std::string&)> enqueueListener_;            // guarded by listenerMutex_
  std::function<void(const prefixqueue::WriteFault&)> faultListener_;  // guarded by listenerMutex_

  // The message store's write fault (the prefix queue keeps its own).
  mutable std::mutex faultMutex_;
  prefixqueue::WriteFault storeFault_;  // guarded by faultMutex_
};

}  // namespace quivane
