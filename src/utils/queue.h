// Queue: the persistent message queue of persistent mode. A message store
// (LevelDB, home/<name>/msg.db) keeps each message under its save time and
// type, plus the subscription records; a prefix queue (home/<name>/subs.db)
// keeps, per subscriber id, the keys of the messages it has yet to receive;
// a vacuum task deletes messages older than the time-to-live.
//
// Made by NewQueue and shared (shared_ptr) by its users; it must outlive
// every Dequeue in progress. All operations may be called from any thread.
// Every operation except Dequeue blocks on LevelDB: callers on the socket
// thread run them through RunBlocking. Dequeue is a coroutine that does its
// LevelDB steps through RunBlocking itself.
#pragma once

#include <leveldb/db.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "prefixqueue/prefix_queue.h"
#include "utils/errors.h"
#include "utils/message.h"
#include "utils/queue_id_lock.h"
#include "utils/queue_options.h"
#include "utils/rendezvous.h"
#include "utils/schedules.h"

namespace quivane {

// "message is stale": Dequeue met the key of a message the vacuum deleted;
// the key has left the subscriber's queue.
extern const Error ErrStaleMessage;

// "subscriber channel closed": Dequeue's hand-over failed because the
// channel was closed (the subscriber left); the message stays first in the
// subscriber's queue.
extern const Error ErrChannelClosed;

// Makes a queue named `name` (its directory under the home directory and
// part of every subscription key) with the default message types used by
// Subscribe when given none, then applies `options` in order. Touches
// nothing on disk; the error is always empty.
Result<std::shared_ptr<Queue>> NewQueue(std::string name,
                                        std::vector<std::string> messageTypes,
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

  // Hands the oldest message waiting for `subscriberId` to `messageChan` and
  // removes its key only once the channel's receiver has taken it. Two
  // Dequeues of one id take turns. Returns success after the hand-over;
  // ErrStaleMessage when the key's message was vacuumed (the key is removed,
  // the channel untouched); ErrChannelClosed when the channel is or gets
  // closed (the key stays first); "error retrieving next message id for
  // subscriber %s: %s" for an empty queue or a failed read of it; "error
  // retrieving message of id: %s for susbcriber: %s: %s" for a failed read of
  // the message; "queue was not opened yet". Must run on the channel's
  // executor; resumes there.
  boost::asio::awaitable<Error> Dequeue(const std::string& subscriberId,
                                        Rendezvous<Message>& messageChan);

  // Deletes, in one batch, every message saved at now - time-to-live or
  // earlier. Errors: "queue was not opened yet", "error accessing stale
  // messages: %s", the batch write's error unchanged.
  Error Vacuum();

  // Records, durably and idempotently, that `subscriberId` is subscribed to
  // each of `messageTypes` (the default types when empty). Errors: "queue
  // was not opened yet", "error subscribing: %s" (an id holding the byte
  // 0x00 is refused this way before anything is written; otherwise the
  // subscriptions written before the failure stay).
  Error Subscribe(const std::string& subscriberId,
                  const std::vector<std::string>& messageTypes);

  // Removes the id's subscriptions to each given type; an empty list does
  // nothing. Errors: "queue was not opened yet", "error unsubscribing: %s".
  Error Unsubscribe(const std::string& subscriberId,
                    const std::vector<std::string>& messageTypes);

  // Removes both stores from disk (the directory home/<name> stays). Only
  // on a queue that is not open: "the queue is still open. Close it first".
  Error Clear();

  // `listener(id)` is called after a message key was appended to id's queue,
  // on the thread that ran Enqueue (usually a blocking-pool thread); the
  // listener posts to its own executor. Replaces any earlier listener.
  void SetEnqueueListener(std::function<void(const std::string& subscriberId)> listener);

  bool IsOpen() const { return isOpen_.load(); }

 private:
  friend Result<std::shared_ptr<Queue>> NewQueue(std::string, std::vector<std::string>,
                                                 const QueueOptions&);
  friend struct TTLInSecondsQueueOption;
  friend struct CleanupIntervalQueueOption;
  friend struct ClockQueueOption;

  // A message found for a subscriber, not yet handed over.
  struct Pending {
    uint64_t itemId = 0;
    Message message;
  };

  Queue(std::string name, std::vector<std::string> messageTypes);

  // Steps of the operations above; each expects stateMutex_ held (shared).
  Result<std::string> saveDataToStore(std::string_view messageType,
                                      std::string_view data);
  Result<std::vector<std::string>> getSubscriberIdsForMessageType(
      std::string_view messageType);
  // The blocking halves of Dequeue; each takes stateMutex_ itself.
  Result<Pending> nextMessage(const std::string& subscriberId);
  Error removeDelivered(const std::string& subscriberId, uint64_t itemId);
  // A save time later than every one handed out before.
  int64_t nextSaveTime();
  Error clear();

  // Settings, written by NewQueue's options before the queue is shared.
  const std::string name_;
  const std::vector<std::string> messageTypes_;
  uint64_t timeToLiveInSeconds_ = 21600;  // 6 hours
  std::chrono::nanoseconds cleanupInterval_ = std::chrono::hours(1);
  std::function<int64_t()> clock_;

  // Held by Open, Close and Clear for their whole run, so they never
  // overlap; never taken by the other operations (Close waits for a
  // running Vacuum while holding it).
  std::mutex lifecycleMutex_;
  // Shared by every operation while it uses the stores; exclusive while
  // Open and Close set or drop them, so a store is never closed under a
  // running operation.
  std::shared_mutex stateMutex_;
  std::unique_ptr<leveldb::DB> store_;
  std::unique_ptr<prefixqueue::PrefixQueue> pq_;
  std::atomic<bool> isOpen_{false};
  // Owned by Open and Close (under lifecycleMutex_).
  std::unique_ptr<Task> cleanupTask_;

  std::mutex saveTimeMutex_;
  int64_t lastSaveTimeNs_;  // guarded by saveTimeMutex_

  std::mutex listenerMutex_;
  std::function<void(const std::string&)> enqueueListener_;  // guarded by listenerMutex_

  // Dequeue's per-id turns.
  SubscriberLocks dequeueLocks_;
};

}  // namespace quivane
