// The recent messages of every type, kept in memory so that a subscriber that
// comes back is given what it missed, or told how much it missed. Every
// message the dispatcher takes gets the next number (`seq`, from 1, one
// sequence for all types, with no holes) and, within its type, the next
// ordinal (from 1); the history keeps them per type, oldest first, within its
// limits, and remembers for each type what it let go. Payloads are shared
// references, never copies. What it holds is counted as what it costs the
// allocator (payloads, entries, each type's bookkeeping, the containers'
// blocks), so its limit on memory is one on the process's memory. I/O
// thread only; owned by the dispatcher (shared with the subscribers'
// catch-ups); owns its entries and its expiry timer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/message.h"
#include "pubsub/ring.h"

namespace quivane::pubsub {

struct HistoryLimits {
  // Per type: the newest messages kept, and their payload bytes at most (a
  // payload larger than that is not kept at all; its place is remembered,
  // so that a catch-up says it is missing).
  size_t messagesPerType = 1000;
  uint64_t bytesPerType = 4 * 1024 * 1024;
  // All types together, as the allocator counts it: payloads, entries, the
  // bookkeeping of every type and the blocks that hold them. Beyond it the
  // oldest message of any type goes first; the bookkeeping of types that
  // hold no message goes (those idle longest first) once it takes more
  // than half of it, or once no message is left to let go.
  uint64_t totalBytes = 64 * 1024 * 1024;
  // Messages older than this are let go (checked about once a second).
  std::chrono::nanoseconds age = std::chrono::minutes(5);
};

// Where a subscriber stands: after message `seq` (0: before the first) and,
// for a subscriber of one type, after the `ordinal`-th message of that type
// when that is known. `unknownBefore`: what came before is unknown (a
// position of another process), so the first step reports a gap of an
// unknown size.
struct HistoryCursor {
  uint64_t seq = 0;
  std::optional<uint64_t> ordinal;
  bool unknownBefore = false;
  // Cluster mode: the same place as a stream key and, when known, the
  // entry's number in the stream (what positions show).
  uint64_t streamKey = 0;
  std::optional<uint64_t> number{};
};

// One message of a catch-up step, valid during the call that hands it out.
struct HistoryItem {
  uint64_t seq = 0;
  uint64_t ordinal = 0;    // within its type
  uint64_t streamKey = 0;  // cluster mode: the stream entry it came from
  uint64_t number = 0;     // and its number in the stream (0: unknown)
  const std::string& type;
  const Message& data;
};

class History : public std::enable_shared_from_this<History> {
 public:
  History(boost::asio::any_io_executor executor, HistoryLimits limits);
  ~History();

  History(const History&) = delete;
  History& operator=(const History&) = delete;

  struct Appended {
    uint64_t seq = 0;
    uint64_t ordinal = 0;
  };
  // Numbers and keeps one message of `type`. `streamKey`: in cluster mode
  // the stream entry's key (increasing), 0 otherwise; `number`: the entry's
  // number in the stream (0: unknown).
  Appended Append(const std::string& type, const Message& data, uint64_t streamKey = 0,
                  uint64_t number = 0);

  uint64_t lastSeq() const { return lastSeq_; }
  uint64_t lastStreamKey() const { return lastStreamKey_; }

  // The epoch of the positions this history gives out (see position.h), and
  // whether they are stream ids (cluster mode).
  uint64_t epoch() const { return epoch_; }
  bool streamPositions() const { return streamPositions_; }
  void SetEpoch(uint64_t epoch, bool streamPositions) {
    epoch_ = epoch;
    streamPositions_ = streamPositions;
  }

  // Cluster mode. Messages of the stream lost before the next one (`count`,
  // or nullopt for an unknown number: a trim passed this server, or the
  // stream was made anew): they take numbers without entries, so a catch-up
  // over them reports them.
  void MarkLoss(std::optional<uint64_t> count);
  // The latest number taken by a loss (0: none): a live subscriber behind it
  // must catch up to be told.
  uint64_t lastLossSeq() const { return lastLossSeq_; }
  // The stream was made anew under `epoch`: what is held goes (its stream
  // keys mean nothing in the new one), and the loss is marked.
  void NewStream(uint64_t epoch);
  // This server has read every entry of the stream after `key`, the
  // `number`-th.
  void SetCoverage(uint64_t key, std::optional<uint64_t> number = std::nullopt) {
    coverageFromKey_ = key;
    coverageSeq_ = lastSeq_;
    if (lastStreamKey_ <= key) {
      lastStreamKey_ = key;  // where a new subscriber starts
      lastNumber_ = number;
    }
  }
  // The number of the last message at or before stream key `key` (0: before
  // the first); nullopt when this history cannot tell (before what it
  // covers, or what it remembers).
  std::optional<uint64_t> SeqAtStreamKey(uint64_t key) const;

  // The cursor of a subscriber of `type` (null: every type) that starts now.
  HistoryCursor Tail(const std::string* type) const;

  // Whether `cursor` lies beyond anything this history has numbered (so no
  // subscriber can have been given it).
  bool IsAhead(const std::string* type, const HistoryCursor& cursor) const;

  // One step of a catch-up of `type` (null: every type) from `cursor`. When
  // messages are missing before the next one held, `*missed` is set (to
  // their count, or to nullopt when it cannot be known) and the cursor moves
  // past them. Then `emit` is called for up to `max` held messages after the
  // cursor, oldest first, with nothing missing between them, until it
  // returns false; the cursor does not move over those (the caller moves it
  // as it delivers them). Neither a gap nor a message: the cursor is at the
  // end. A step costs about what it hands out, whatever the number of types
  // held.
  void Read(const std::string* type, HistoryCursor& cursor, size_t max,
            std::optional<std::optional<uint64_t>>* missed,
            const std::function<bool(const HistoryItem&)>& emit);

  // Cancels the expiry timer (at shutdown).
  void Stop();

  // Frames that resume feeds made of recent messages (an envelope or an
  // event, `kind` naming which), kept for the next feed that reads the same
  // message under the same epoch: subscribers catching up together format
  // each message once, not once each. Small frames only, a few hundred at
  // most (about kFrameSlots * kMaxSharedFrame bytes), outside the limits.
  static constexpr size_t kFrameSlots = 256;
  static constexpr size_t kMaxSharedFrame = 1024;
  const Message* FindFrame(uint64_t seq, uint64_t epoch, uint8_t kind) const {
    const FrameSlot& slot = frames_[FrameIndex(seq, kind)];
    return slot.frame && slot.seq == seq && slot.epoch == epoch && slot.kind == kind ? &slot.frame
                                                                                     : nullptr;
  }
  void KeepFrame(uint64_t seq, uint64_t epoch, uint8_t kind, const Message& frame) {
    if (frame->size() > kMaxSharedFrame) return;
    frames_[FrameIndex(seq, kind)] = FrameSlot{seq, epoch, kind, frame};
  }

  // Tests: bytes counted against totalBytes, types remembered, and the
  // bytes the bookkeeping of types that hold nothing takes.
  uint64_t TEST_TotalBytes() const { return totalBytes_; }
  size_t TEST_Types() const { return types_.size(); }
  uint64_t TEST_IdleBytes() const { return idleBytes_; }
  // Tests: lets go of what is older than the age limit now.
  void TEST_Expire() { Expire(std::chrono::steady_clock::now()); }

 private:
  struct FrameSlot {
    uint64_t seq = 0;
    uint64_t epoch = 0;
    uint8_t kind = 0;
    Message frame;
  };
  static size_t FrameIndex(uint64_t seq, uint8_t kind) {
    return static_cast<size_t>(seq * 4 + kind) % kFrameSlots;
  }
  std::array<FrameSlot, kFrameSlots> frames_{};

  struct Entry {
    uint64_t seq;
    uint64_t streamKey;
    uint64_t number;
    std::chrono::steady_clock::time_point at;
    Message data;  // none: the payload was too large to keep
  };
  struct TypeRecord {
    std::string name;
    // Held entries, oldest first (consecutive ordinals from headOrdinal).
    Ring<Entry> entries;
    uint64_t headOrdinal = 1;  // ordinal of the first held entry
    uint64_t nextOrdinal = 1;
    uint64_t firstSeq = 0;        // of this record's first message
    uint64_t lastSeq = 0;         // of its latest
    uint64_t lastDroppedSeq = 0;  // of the latest entry let go from the front
    uint64_t bytes = 0;           // payload bytes of the held entries
    // While it holds no entry: its place among the idle types, the one
    // idle longest first.
    TypeRecord* idlePrev = nullptr;
    TypeRecord* idleNext = nullptr;
    bool idle = false;
  };
  // Every held entry of every type by number, oldest first: what a catch-up
  // of every type walks, and what memory and age give back first. An entry
  // let go by its type's own limits leaves its item behind, stale (its
  // ordinal is below its type's headOrdinal) until it reaches the front or
  // the index is compacted; an item's record holds entries as long as the
  // item is in the index (a record empties only when its last entry goes
  // from the front of the index, and every older item has gone before it).
  struct IndexItem {
    uint64_t seq;
    TypeRecord* record;
    uint64_t ordinal;
  };
  using TypeMap = std::unordered_map<std::string_view, std::unique_ptr<TypeRecord>>;

  static uint64_t MessageCost(const Message& data);
  static uint64_t RecordCost(const TypeRecord& record);
  static bool Stale(const IndexItem& item) { return item.ordinal < item.record->headOrdinal; }
  bool Empty(const TypeRecord& record) const { return record.entries.empty(); }
  TypeRecord& RecordOf(const std::string& type, uint64_t seq);
  // Lets go of the oldest held entry of `record`, keeping the counts right
  // (the index item stays, stale, unless the caller takes it).
  void DropFront(TypeRecord& record);
  // Lets go of the oldest held entry of all.
  void DropOldest();
  // The first index item that is not stale (null: none is held), the
  // stale ones before it taken out.
  const IndexItem* OldestItem();
  void CompactIndex();
  void MakeIdle(TypeRecord& record);
  void Wake(TypeRecord& record);
  // Forgets the type idle longest, remembering that its count is lost.
  void ForgetIdle();
  // Whether a record of `type` with messages after `seq` was forgotten.
  bool ForgottenAfter(std::string_view type, uint64_t seq) const;
  void LetGoForMemory();
  void Expire(std::chrono::steady_clock::time_point now);
  // Gives back the stream keys older than every entry held.
  void TrimStreamKeys();
  // Whether a loss took numbers in (after, before); and whether one of
  // those was uncounted.
  bool LossBetween(uint64_t after, uint64_t before, bool* uncounted) const;
  void ArmExpiry();
  // Counts what a change of `ring`'s block costs or gives back.
  template <typename T, typename Change>
  void Charge(Ring<T>& ring, Change change);
  void ChargeBuckets();

  // Puts `cursor` right before `entry` (past what is missing before it), or
  // after the latest message.
  void MoveBefore(HistoryCursor& cursor, const Entry& entry) const;
  void MoveToEnd(HistoryCursor& cursor) const;
  bool BeforeEnd(const HistoryCursor& cursor) const;

  void ReadType(const std::string& type, HistoryCursor& cursor, size_t max,
                std::optional<std::optional<uint64_t>>* missed,
                const std::function<bool(const HistoryItem&)>& emit);
  void ReadAll(HistoryCursor& cursor, size_t max, std::optional<std::optional<uint64_t>>* missed,
               const std::function<bool(const HistoryItem&)>& emit);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const HistoryLimits limits_;
  const uint64_t hashSalt_;

  // Owned by the I/O thread.
  uint64_t epoch_ = 0;
  bool streamPositions_ = false;
  uint64_t lastSeq_ = 0;
  uint64_t lastStreamKey_ = 0;
  std::optional<uint64_t> lastNumber_;
  uint64_t totalBytes_ = 0;  // all of it, as the allocator counts it
  uint64_t idleBytes_ = 0;   // of which the records of types that hold nothing
  TypeMap types_;
  uint64_t bucketsCost_ = 0;  // of types_'s bucket array
  // Publishers send runs of one type: the last record found, to skip the hash.
  TypeRecord* lastRecord_ = nullptr;
  Ring<IndexItem> index_;
  size_t staleItems_ = 0;
  // Types that hold nothing, the one idle longest first.
  TypeRecord* idleFirst_ = nullptr;
  TypeRecord* idleLast_ = nullptr;
  // What forgetting a type leaves: per slot of a hash of type names, the
  // latest number of a message of a forgotten type of that slot. A cursor
  // of a type after its slot's number lost nothing with them; one before
  // cannot tell (every type of the slot shares that doubt). Made at the
  // first type forgotten.
  std::vector<uint64_t> forgotten_;

  // Cluster mode: losses by their first number (at most kMaxLosses; a
  // cursor before the older ones, forgotten, cannot be counted), and the
  // stream key of every message from the oldest held entry on.
  struct Loss {
    uint64_t lastSeq;
    bool counted;
  };
  std::map<uint64_t, Loss> losses_;
  uint64_t lossesForgottenThrough_ = 0;
  uint64_t lastLossSeq_ = 0;
  struct KeyedSeq {
    uint64_t seq;
    uint64_t key;
  };
  Ring<KeyedSeq> streamKeys_;
  uint64_t streamKeysTrimmed_ = 0;  // no key is known for numbers up to it
  uint64_t coverageFromKey_ = 0;
  uint64_t coverageSeq_ = 0;  // the number of the last message before it

  // Entries are stamped with a clock read once per expiry tick rather than
  // per message; the timer runs while anything is held.
  std::chrono::steady_clock::time_point now_;
  boost::asio::steady_timer expiry_;
  bool expiryArmed_ = false;
  bool stopped_ = false;
};

}  // namespace quivane::pubsub
