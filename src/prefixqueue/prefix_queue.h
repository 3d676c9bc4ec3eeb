// PrefixQueue: any number of persistent first-in, first-out queues of byte
// strings, one per prefix, in one LevelDB database with one total count.
// The opener owns the store and the in-memory copy of every prefix's state.
// Every operation may be called from any thread: one lock covers all
// prefixes, and every operation blocks on LevelDB, so callers on a socket
// thread go through RunBlocking.
#pragma once

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "prefixqueue/damage_log.h"
#include "prefixqueue/errors.h"
#include "prefixqueue/item.h"
#include "prefixqueue/queue_state.h"
#include "base/errors.h"

namespace quivane::prefixqueue {

class PrefixQueue;

// Opens (creating when missing, parents included) the database in `dataDir`
// and checks or writes its marker file. Errors: the database's open error
// (e.g. another opener holds the directory), the marker file's errors,
// ErrIncompatibleType, or a failure to read the total count. On any error
// nothing stays open and no store is returned. What the opening found
// damaged (and passed over) is in the store's recovery().
Result<std::unique_ptr<PrefixQueue>> OpenPrefixQueue(const std::string& dataDir);

// What EnqueueEach did: the positions (in the prefixes given) that took the
// value, and the first failure met, if any.
struct EnqueueEachResult {
  std::vector<size_t> appended;
  Error err;
};

// One value to append to each of `prefixes` (see EnqueueEachBatch).
struct FanOut {
  const std::vector<std::string>* prefixes;
  std::string_view value;
};

// Up to a run's worth of a prefix's oldest items (PeekRun). Items missing
// from the database though within the prefix's range (lost to a damaged
// log) are passed over: `lastId` is the last ID looked at, present or not.
struct PeekedRun {
  std::vector<Item> items;
  uint64_t firstId = 0;
  uint64_t lastId = 0;
  uint64_t missing = 0;
};

// What an opening found: the damage LevelDB reported while it recovered
// the database, and the total count as it was stored and as the prefixes
// add up (set right at once when they differ).
struct Recovery {
  DamageLog::Damage damage;
  uint64_t storedTotal = 0;
  uint64_t countedTotal = 0;
  // Prefixes whose state record cannot be decoded: their items are out of
  // reach.
  uint64_t damagedStates = 0;
};

// Items missing within the prefixes' ranges (see CountMissing).
struct MissingItems {
  uint64_t items = 0;
  uint64_t prefixes = 0;
};

class PrefixQueue {
 public:
  PrefixQueue(const PrefixQueue&) = delete;
  PrefixQueue& operator=(const PrefixQueue&) = delete;
  // Closes the database if it is still open.
  ~PrefixQueue();

  // The directory passed to OpenPrefixQueue.
  const std::string DataDir;

  // Appends `value` to the prefix's queue; returns the new item (the first
  // of a prefix has ID 1). The item, the prefix state and the total are
  // written in one atomic batch: a failure (or a crash) changes nothing.
  // Errors: ErrDBClosed, ErrInvalidPrefix, the database's error, a decoding
  // error of the prefix state.
  Result<Item> Enqueue(std::string_view prefix, std::string_view value);

  // Appends `value` once to each prefix's queue, all in one atomic batch
  // under one lock: the fan-out of one message to many subscribers. A
  // prefix that cannot take it (invalid, unreadable state) is skipped and
  // the others still take it; a failed batch write fails them all. A prefix
  // listed twice takes the value twice.
  EnqueueEachResult EnqueueEach(const std::vector<std::string>& prefixes, std::string_view value);

  // Several EnqueueEach in one atomic batch, in order: the group commit of
  // messages that waited for the store together. One result per fan-out;
  // a failed batch write fails them all.
  std::vector<EnqueueEachResult> EnqueueEachBatch(std::span<const FanOut> fanOuts);

  // Up to `maxItems` of the prefix's oldest items after `after` (those up
  // to it are delivered already, their removal still to come), left in
  // place, read in one pass. Errors as Peek when there is none, the
  // database's read error when not one could be read.
  Result<PeekedRun> PeekRun(std::string_view prefix, size_t maxItems, uint64_t after = 0);

  // Removes the prefix's items up to and including `id` in one atomic
  // batch; items already gone (id <= Head) are not an error. Returns how
  // many were removed. Errors: ErrDBClosed, ErrInvalidPrefix, ErrEmpty (no
  // state), ErrOutOfBounds (id > Tail), the database's error.
  Result<uint64_t> DequeueThrough(std::string_view prefix, uint64_t id);

  // Removes, from the head of every prefix, the items whose value
  // `isExpired` accepts, stopping at each prefix's first other item; the
  // removals go in batches of at most `maxPerBatch` items, the lock taken
  // once per batch, so other operations run in between. Returns how many
  // were removed and the first failure.
  Result<uint64_t> TrimHeads(const std::function<bool(std::string_view value)>& isExpired,
                             size_t maxPerBatch);

  // Removes and returns the prefix's oldest item, atomically as Enqueue.
  // Errors: ErrDBClosed, ErrInvalidPrefix; ErrEmpty when the prefix never
  // had a state or the whole store is empty; ErrOutOfBounds when the prefix
  // is exhausted while other prefixes hold items; the database's error
  // (NotFound included) or a decoding error.
  Result<Item> Dequeue(std::string_view prefix);

  // The oldest item of the prefix, left in place; errors as Dequeue.
  Result<Item> Peek(std::string_view prefix);

  // The item `id` of the prefix; ErrOutOfBounds unless Head < id <= Tail.
  Result<Item> PeekByID(std::string_view prefix, uint64_t id);

  // Replaces the value of the present item `id`; Head, Tail and the total
  // do not change. Errors: ErrDBClosed, ErrEmpty (no state),
  // ErrOutOfBounds, the database's error.
  Result<Item> Update(std::string_view prefix, uint64_t id, std::string_view newValue);

  // The number of items over all prefixes; 0 once closed. Takes no lock.
  uint64_t Length() const;

  // Once a write failed, the database takes no more writes through this
  // opening: the failed write may have left a torn record at the end of its
  // log, after which LevelDB would append the next ones, and a later
  // opening would drop those with the torn one. Every write meanwhile gives
  // the same fault; closing and opening again (OpenPrefixQueue) ends it.
  // Empty while writes go.
  WriteFault writeFault() const;
  // Writes the total count again as it is: whether writes go.
  Error ProbeWrite();
  // LevelDB's estimate of its memory (the write buffers, which an opening
  // writes into a table, and the block cache); 0 when closed.
  uint64_t MemoryBytes() const;

  // What the opening found (see Recovery).
  const Recovery& recovery() const { return recovery_; }
  // Counts the items within the prefixes' ranges that the database does not
  // hold: one pass over every item.
  Result<MissingItems> CountMissing() const;
  // Calls `each(prefix, value)` for every present item, prefix after prefix.
  Error ForEachItem(
      const std::function<void(std::string_view prefix, std::string_view value)>& each) const;

  // Closes the database; closing a closed store succeeds and does nothing.
  Error Close();

  // Closes the store, then removes DataDir with everything in it.
  Error Drop();

  // Text variants: the prefix and value given as text, used as their bytes.
  Result<Item> EnqueueString(const std::string& prefix, const std::string& value) {
    return Enqueue(prefix, value);
  }
  Result<Item> DequeueString(const std::string& prefix) { return Dequeue(prefix); }
  Result<Item> PeekString(const std::string& prefix) { return Peek(prefix); }
  Result<Item> PeekByIDString(const std::string& prefix, uint64_t id) {
    return PeekByID(prefix, id);
  }
  Result<Item> UpdateString(const std::string& prefix, uint64_t id, const std::string& newValue) {
    return Update(prefix, id, newValue);
  }

 private:
  friend Result<std::unique_ptr<PrefixQueue>> OpenPrefixQueue(const std::string&);

  explicit PrefixQueue(std::string dataDir);

  // The helpers below expect mutex_ held by the caller.

  // The prefix's state; nullopt when it has never had one. From memory:
  // this process holds the database's lock, so nobody else changes it.
  Result<std::optional<queue>> ReadState(std::string_view prefix) const;
  // What every operation on one prefix checks first (the
  // queue is open, the prefix valid, its state readable). A prefix never
  // written has no state; WrittenState calls that ErrEmpty.
  Result<std::optional<queue>> CheckedState(std::string_view prefix) const;
  Result<queue> WrittenState(std::string_view prefix) const;
  // getItemByPrefixID: reads item `id`, checking the total and the bounds.
  Result<Item> getItemByPrefixID(std::string_view prefix, uint64_t id);
  // Reads the total-count key into size_, and every prefix state into
  // states_ (a record that cannot be decoded into damaged_).
  Error init();
  Error LoadStates();
  // Stages the removal of items Head+1..`through` of `prefix` into `batch`.
  void StageRemoval(leveldb::WriteBatch& batch, std::string_view prefix, const queue& state,
                    uint64_t through) const;
  // Writes `batch`, unless an earlier write failed (see writeFault); a
  // failure is kept as the fault.
  Error Commit(leveldb::WriteBatch& batch);

  // Guards everything below, and makes each operation's reads and writes
  // one step as seen by the others.
  mutable std::mutex mutex_;
  // LevelDB's info log: made before the database and gone after it.
  std::unique_ptr<DamageLog> infoLog_;
  std::unique_ptr<leveldb::DB> db_;
  WriteFault writeFault_;
  Recovery recovery_;  // written by the opening only
  bool isOpen_ = false;
  // Written under the lock; atomic so that Length() may skip it.
  std::atomic<uint64_t> size_{0};
  // Every prefix's state as last written, read once at open: saves a read
  // and a decoding per operation and per fanned-out item.
  std::unordered_map<std::string, queue> states_;
  // Prefixes whose stored state could not be decoded, with the error that
  // every operation on them gives (the record is left as it is).
  std::unordered_map<std::string, Error> damaged_;
};

}  // namespace quivane::prefixqueue
