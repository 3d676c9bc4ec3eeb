// The history: per-type rings of shared payloads, one index of every held
// entry by number (what a catch-up of every type walks, and what memory and
// age give back first), and the arithmetic that turns what was let go into
// an exact count of what a subscriber missed.
//
// A catch-up of one type counts in that type's ordinals: a subscriber after
// the k-th message of a type that now holds messages from the h-th on missed
// h - 1 - k of them. A catch-up of every type counts in message numbers,
// which have no holes: between the cursor and the next message held, every
// number is a message missed.
#include "pubsub/history.h"

#include <algorithm>
#include <bit>
#include <random>

#include "platform/allocation.h"

namespace quivane::pubsub {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using platform::AllocationCost;
using platform::StringBufferCost;

namespace {

// A shared payload's block (make_shared): the pointer's counts, then the
// payload's string, its flags and the pointer to its compressed form.
constexpr uint64_t kMessageBlock =
    16 + sizeof(std::string) + sizeof(void*) + sizeof(std::unique_ptr<const std::string>);
// A node of the map of types: its link, key, value and cached hash.
constexpr uint64_t kTypeNode =
    sizeof(void*) + sizeof(std::string_view) + sizeof(void*) + sizeof(size_t);
// A node of the map of losses: the tree's links and colour, key and value.
constexpr uint64_t kLossNode = 4 * sizeof(void*) + sizeof(uint64_t) + 2 * sizeof(uint64_t);
// Cluster mode: losses remembered (each one a trim that passed this server
// or a stream made anew: rare).
constexpr size_t kMaxLosses = 1024;
// The table of forgotten types has a slot per this many bytes of the limit
// (it takes 1/64 of it), within these bounds: the more slots, the fewer
// types share a forgotten one's doubt.
constexpr uint64_t kBytesPerForgottenSlot = 512;
constexpr size_t kMinForgottenSlots = 64;
constexpr size_t kMaxForgottenSlots = size_t{1} << 17;
// The index is compacted once its stale items are more than this and more
// than the live ones: each item is then moved at most once per item let go.
constexpr size_t kCompactAfterStale = 1024;
// The age limit is checked this often (or four times per age, if shorter).
constexpr auto kLongestExpiryTick = std::chrono::seconds(1);
constexpr auto kShortestExpiryTick = std::chrono::milliseconds(10);

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Per process, so that no client can choose names that share a slot.
uint64_t RandomSalt() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

size_t ForgottenSlots(uint64_t totalBytes) {
  const uint64_t wanted = std::clamp<uint64_t>(totalBytes / kBytesPerForgottenSlot,
                                               kMinForgottenSlots, kMaxForgottenSlots);
  return std::bit_floor(static_cast<size_t>(wanted));
}

}  // namespace

History::History(asio::any_io_executor executor, HistoryLimits limits)
    : executor_(executor), limits_(limits), hashSalt_(RandomSalt()), expiry_(executor) {}

History::~History() = default;

uint64_t History::MessageCost(const Message& data) {
  if (!data) return 0;
  return AllocationCost(kMessageBlock) + StringBufferCost(data->capacity());
}

uint64_t History::RecordCost(const TypeRecord& record) {
  return AllocationCost(sizeof(TypeRecord)) + StringBufferCost(record.name.capacity()) +
         AllocationCost(kTypeNode);
}

template <typename T, typename Change>
void History::Charge(Ring<T>& ring, Change change) {
  const size_t capacity = ring.capacity();
  change(ring);
  if (ring.capacity() != capacity) {
    totalBytes_ = totalBytes_ - AllocationCost(capacity * sizeof(T)) + ring.Cost();
  }
}

void History::ChargeBuckets() {
  const uint64_t cost =
      types_.bucket_count() > 1 ? AllocationCost(types_.bucket_count() * sizeof(void*)) : 0;
  totalBytes_ = totalBytes_ - bucketsCost_ + cost;
  bucketsCost_ = cost;
}

void History::Stop() {
  stopped_ = true;
  expiry_.cancel();
}

History::TypeRecord& History::RecordOf(const std::string& type, uint64_t seq) {
  TypeRecord* record = lastRecord_;
  if (record == nullptr || record->name != type) {
    auto it = types_.find(type);
    if (it == types_.end()) {
      auto made = std::make_unique<TypeRecord>();
      made->name = type;
      made->firstSeq = seq;
      record = made.get();
      types_.emplace(record->name, std::move(made));
      totalBytes_ += RecordCost(*record);
      ChargeBuckets();
    } else {
      record = it->second.get();
    }
    lastRecord_ = record;
  }
  return *record;
}

History::Appended History::Append(const std::string& type, const Message& data, uint64_t streamKey,
                                  uint64_t number) {
  const uint64_t seq = ++lastSeq_;
  lastStreamKey_ = streamKey;
  lastNumber_ = number != 0 ? std::optional<uint64_t>(number) : std::nullopt;
  TypeRecord& record = RecordOf(type, seq);
  const uint64_t ordinal = record.nextOrdinal++;
  record.lastSeq = seq;
  if (!expiryArmed_) {
    now_ = Clock::now();
    ArmExpiry();
  }
  if (streamKey != 0) {
    Charge(streamKeys_, [&](auto& keys) { keys.push_back(KeyedSeq{seq, streamKey}); });
  }
  if (limits_.messagesPerType == 0) {
    // Nothing is kept: the type's count alone goes on.
    record.headOrdinal = record.nextOrdinal;
    record.lastDroppedSeq = seq;
    if (record.idle) Wake(record);
    MakeIdle(record);
  } else {
    // A payload that could never fit is not kept; its entry still marks the
    // place, so a catch-up reports it missing there.
    Message kept = data;
    if (data->size() > limits_.bytesPerType || MessageCost(data) > limits_.totalBytes) {
      kept.reset();
    }
    if (record.idle) Wake(record);
    record.bytes += kept ? kept->size() : 0;
    totalBytes_ += MessageCost(kept);
    Charge(record.entries, [&](auto& entries) {
      entries.push_back(Entry{seq, streamKey, number, now_, std::move(kept)});
    });
    Charge(index_, [&](auto& index) { index.push_back(IndexItem{seq, &record, ordinal}); });
    // The newest entry always fits its type's limits alone, so the record
    // keeps it.
    while (record.entries.size() > limits_.messagesPerType || record.bytes > limits_.bytesPerType) {
      DropFront(record);
      ++staleItems_;
    }
    // With one busy type the entry let go was the oldest of all: its item
    // goes at once.
    OldestItem();
  }
  LetGoForMemory();
  TrimStreamKeys();
  CompactIndex();
  return {seq, ordinal};
}

void History::LetGoForMemory() {
  while (totalBytes_ > limits_.totalBytes) {
    const bool haveIdle = idleFirst_ != nullptr;
    const bool haveEntries = OldestItem() != nullptr;
    if (!haveIdle && !haveEntries) break;
    // Messages go first, oldest first, so that the counts of what was let
    // go stay known; the bookkeeping that keeps them may take half.
    if (haveIdle && (!haveEntries || idleBytes_ > limits_.totalBytes / 2)) {
      ForgetIdle();
    } else {
      DropOldest();
    }
  }
}

const History::IndexItem* History::OldestItem() {
  while (!index_.empty() && Stale(index_.front())) {
    Charge(index_, [](auto& index) { index.pop_front(); });
    --staleItems_;
  }
  return index_.empty() ? nullptr : &index_.front();
}

void History::CompactIndex() {
  if (staleItems_ <= kCompactAfterStale || staleItems_ * 2 <= index_.size()) return;
  Charge(index_,
         [](auto& index) { index.Retain([](const IndexItem& item) { return !Stale(item); }); });
  staleItems_ = 0;
}

void History::DropOldest() {
  const IndexItem* item = OldestItem();
  if (item == nullptr) return;
  TypeRecord& record = *item->record;
  Charge(index_, [](auto& index) { index.pop_front(); });
  DropFront(record);
}

void History::DropFront(TypeRecord& record) {
  Entry& front = record.entries.front();
  record.bytes -= front.data ? front.data->size() : 0;
  totalBytes_ -= MessageCost(front.data);
  record.lastDroppedSeq = front.seq;
  Charge(record.entries, [](auto& entries) { entries.pop_front(); });
  ++record.headOrdinal;
  if (record.entries.empty()) MakeIdle(record);
}

void History::MakeIdle(TypeRecord& record) {
  record.idle = true;
  record.idleNext = nullptr;
  record.idlePrev = idleLast_;
  if (idleLast_ != nullptr) {
    idleLast_->idleNext = &record;
  } else {
    idleFirst_ = &record;
  }
  idleLast_ = &record;
  idleBytes_ += RecordCost(record);
}

void History::Wake(TypeRecord& record) {
  if (record.idlePrev != nullptr) {
    record.idlePrev->idleNext = record.idleNext;
  } else {
    idleFirst_ = record.idleNext;
  }
  if (record.idleNext != nullptr) {
    record.idleNext->idlePrev = record.idlePrev;
  } else {
    idleLast_ = record.idlePrev;
  }
  record.idlePrev = record.idleNext = nullptr;
  record.idle = false;
  idleBytes_ -= RecordCost(record);
}

void History::ForgetIdle() {
  TypeRecord& record = *idleFirst_;
  Wake(record);
  if (forgotten_.empty()) {
    forgotten_.assign(ForgottenSlots(limits_.totalBytes), 0);
    totalBytes_ += AllocationCost(forgotten_.size() * sizeof(uint64_t));
  }
  uint64_t& slot = forgotten_[Mix(std::hash<std::string_view>()(record.name) ^ hashSalt_) &
                              (forgotten_.size() - 1)];
  slot = std::max(slot, record.lastSeq);
  totalBytes_ -= RecordCost(record);
  if (lastRecord_ == &record) lastRecord_ = nullptr;
  types_.erase(types_.find(std::string_view(record.name)));
}

bool History::ForgottenAfter(std::string_view type, uint64_t seq) const {
  if (forgotten_.empty()) return false;
  return forgotten_[Mix(std::hash<std::string_view>()(type) ^ hashSalt_) &
                    (forgotten_.size() - 1)] > seq;
}

void History::TrimStreamKeys() {
  if (streamKeys_.size() <= 1) return;
  const IndexItem* oldest = OldestItem();
  const uint64_t oldestHeld = oldest ? oldest->seq : lastSeq_ + 1;
  // The newest key stays: a subscriber back with the latest position has
  // missed nothing, held or not.
  while (streamKeys_.size() > 1 && streamKeys_.front().seq < oldestHeld) {
    streamKeysTrimmed_ = streamKeys_.front().seq;
    Charge(streamKeys_, [](auto& keys) { keys.pop_front(); });
  }
}

void History::MarkLoss(std::optional<uint64_t> count) {
  const uint64_t taken = count.value_or(1);
  if (taken == 0) return;
  const uint64_t first = lastSeq_ + 1;
  lastSeq_ += taken;
  lastLossSeq_ = lastSeq_;
  losses_.emplace(first, Loss{lastSeq_, count.has_value()});
  totalBytes_ += AllocationCost(kLossNode);
  if (losses_.size() > kMaxLosses) {
    // A cursor before it can no longer tell where it was.
    lossesForgottenThrough_ = std::max(lossesForgottenThrough_, losses_.begin()->second.lastSeq);
    losses_.erase(losses_.begin());
    totalBytes_ -= AllocationCost(kLossNode);
  }
}

void History::NewStream(uint64_t epoch) {
  epoch_ = epoch;
  streamPositions_ = true;
  while (OldestItem() != nullptr) DropOldest();
  Charge(streamKeys_, [](auto& keys) { keys.Clear(); });
  streamKeysTrimmed_ = lastSeq_;
  coverageFromKey_ = 0;
  coverageSeq_ = lastSeq_;
  MarkLoss(std::nullopt);
}

std::optional<uint64_t> History::SeqAtStreamKey(uint64_t key) const {
  if (key < coverageFromKey_) return std::nullopt;
  // Where this history began to read (a position given before any message).
  if (key == coverageFromKey_) return coverageSeq_;
  const size_t after =
      streamKeys_.PartitionPoint([&](const KeyedSeq& known) { return known.key <= key; });
  if (after > 0) return streamKeys_[after - 1].seq;
  // Before every key known: the start, if no key was ever given back and no
  // loss (whose keys are unknown) comes first.
  const uint64_t firstKnown = streamKeys_.empty() ? lastSeq_ + 1 : streamKeys_.front().seq;
  const bool lossFirst = !losses_.empty() && losses_.begin()->first < firstKnown;
  if (streamKeysTrimmed_ == 0 && !lossFirst) return 0;
  return std::nullopt;
}

bool History::LossBetween(uint64_t after, uint64_t before, bool* uncounted) const {
  *uncounted = false;
  bool any = false;
  // A loss that began at or before `after` ended there too (a cursor is
  // never inside one), so only those that begin after it matter.
  for (auto it = losses_.upper_bound(after); it != losses_.end() && it->first < before; ++it) {
    any = true;
    if (!it->second.counted) *uncounted = true;
  }
  return any;
}

void History::Expire(Clock::time_point now) {
  const Clock::time_point cutoff = now - limits_.age;
  // Entries are stamped in the order they are numbered, so the oldest
  // entry of all is the one the index holds first.
  while (const IndexItem* item = OldestItem()) {
    if (item->record->entries.front().at > cutoff) break;
    DropOldest();
  }
  TrimStreamKeys();
  CompactIndex();
}

void History::ArmExpiry() {
  if (stopped_) return;
  expiryArmed_ = true;
  const auto tick = std::clamp<std::chrono::nanoseconds>(limits_.age / 4, kShortestExpiryTick,
                                                         kLongestExpiryTick);
  expiry_.expires_after(tick);
  expiry_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->expiryArmed_ = false;
    if (ec || self->stopped_) return;
    self->now_ = Clock::now();
    self->Expire(self->now_);
    if (!self->index_.empty()) self->ArmExpiry();
  });
}

HistoryCursor History::Tail(const std::string* type) const {
  HistoryCursor cursor;
  cursor.seq = lastSeq_;
  cursor.streamKey = lastStreamKey_;
  cursor.number = lastNumber_;
  if (type != nullptr) {
    auto it = types_.find(*type);
    cursor.ordinal = it == types_.end() ? 0 : it->second->nextOrdinal - 1;
  }
  return cursor;
}

bool History::IsAhead(const std::string* type, const HistoryCursor& cursor) const {
  if (cursor.seq > lastSeq_) return true;
  if (type == nullptr || !cursor.ordinal) return false;
  auto it = types_.find(*type);
  if (it == types_.end()) return false;
  const TypeRecord& record = *it->second;
  // Before this record began, the ordinal is of a record forgotten since.
  return cursor.seq >= record.firstSeq && *cursor.ordinal >= record.nextOrdinal;
}

void History::MoveBefore(HistoryCursor& cursor, const Entry& entry) const {
  cursor.seq = entry.seq - 1;
  cursor.streamKey = entry.streamKey - 1;
  if (entry.number != 0) {
    cursor.number = entry.number - 1;
  } else {
    cursor.number.reset();
  }
}

bool History::BeforeEnd(const HistoryCursor& cursor) const {
  // (A cursor from before this server began to read has no number here.)
  return cursor.seq < lastSeq_ || (streamPositions_ && cursor.streamKey < lastStreamKey_);
}

void History::MoveToEnd(HistoryCursor& cursor) const {
  cursor.seq = lastSeq_;
  cursor.streamKey = lastStreamKey_;
  cursor.number = lastNumber_;
}

void History::Read(const std::string* type, HistoryCursor& cursor, size_t max,
                   std::optional<std::optional<uint64_t>>* missed,
                   const std::function<bool(const HistoryItem&)>& emit) {
  missed->reset();
  if (type == nullptr) {
    ReadAll(cursor, max, missed, emit);
  } else {
    ReadType(*type, cursor, max, missed, emit);
  }
}

void History::ReadType(const std::string& type, HistoryCursor& cursor, size_t max,
                       std::optional<std::optional<uint64_t>>* missed,
                       const std::function<bool(const HistoryItem&)>& emit) {
  auto it = types_.find(type);
  if (it == types_.end()) {
    // Nothing of this type is held or remembered: if a record of it was
    // forgotten after the cursor, what it had is lost, uncounted.
    bool lossUncounted = false;
    if (cursor.unknownBefore || ForgottenAfter(type, cursor.seq) ||
        cursor.seq < lossesForgottenThrough_ ||
        LossBetween(cursor.seq, lastSeq_ + 1, &lossUncounted)) {
      missed->emplace(std::nullopt);
    }
    if (BeforeEnd(cursor)) MoveToEnd(cursor);
    cursor.ordinal = 0;
    cursor.unknownBefore = false;
    return;
  }
  TypeRecord& record = *it->second;
  const Ring<Entry>& entries = record.entries;
  const size_t held = entries.size();
  const size_t start =
      entries.PartitionPoint([&](const Entry& entry) { return entry.seq <= cursor.seq; });
  // How many of this record's messages are at or before the cursor.
  std::optional<uint64_t> rank;
  bool unknownOlder = cursor.unknownBefore || cursor.seq < lossesForgottenThrough_;
  if (cursor.seq < record.firstSeq) {
    rank = 0;
    // An earlier record of this type, forgotten, may have had messages
    // after the cursor.
    if (ForgottenAfter(type, cursor.seq)) unknownOlder = true;
  } else if (start > 0) {
    rank = record.headOrdinal + start - 1;
  } else if (cursor.seq >= record.lastDroppedSeq) {
    rank = record.headOrdinal - 1;
  } else if (cursor.ordinal) {
    // Within what was let go, only the position's own count can tell; at
    // least the latest entry let go lies after the cursor.
    rank = std::min(*cursor.ordinal, record.headOrdinal - 2);
  }
  size_t next = start;
  while (next < held && !entries[next].data) ++next;
  const uint64_t nextOrdinal = next < held ? record.headOrdinal + next : record.nextOrdinal;
  // Whatever a loss took may have been of this type: uncounted.
  bool lossUncounted = false;
  if (LossBetween(cursor.seq, next < held ? entries[next].seq : lastSeq_ + 1, &lossUncounted)) {
    unknownOlder = true;
  }
  const bool counted = rank.has_value() && !unknownOlder;
  if (!counted || nextOrdinal - 1 > *rank) {
    missed->emplace(counted ? std::optional<uint64_t>(nextOrdinal - 1 - *rank) : std::nullopt);
    if (next < held) {
      MoveBefore(cursor, entries[next]);
    } else if (BeforeEnd(cursor)) {
      MoveToEnd(cursor);
    }
    rank = nextOrdinal - 1;
  }
  cursor.ordinal = rank;
  cursor.unknownBefore = false;
  for (size_t i = next, emitted = 0; i < held && emitted < max; ++i, ++emitted) {
    const Entry& entry = entries[i];
    if (!entry.data) break;  // missing here: the next step says so
    if (!emit(HistoryItem{entry.seq, record.headOrdinal + i, entry.streamKey, entry.number,
                          record.name, entry.data})) {
      break;
    }
  }
}

void History::ReadAll(HistoryCursor& cursor, size_t max,
                      std::optional<std::optional<uint64_t>>* missed,
                      const std::function<bool(const HistoryItem&)>& emit) {
  auto entryOf = [](const IndexItem& item) -> const Entry& {
    return item.record->entries[item.ordinal - item.record->headOrdinal];
  };
  // The first message held after the cursor; numbers before it are missed.
  size_t first =
      cursor.seq < lastSeq_
          ? index_.PartitionPoint([&](const IndexItem& item) { return item.seq <= cursor.seq; })
          : index_.size();
  while (first < index_.size() && (Stale(index_[first]) || !entryOf(index_[first]).data)) ++first;
  const Entry* head = first < index_.size() ? &entryOf(index_[first]) : nullptr;
  const uint64_t firstSeq = head ? head->seq : lastSeq_ + 1;
  bool lossUncounted = false;
  LossBetween(cursor.seq, firstSeq, &lossUncounted);
  if (cursor.unknownBefore || firstSeq - 1 > cursor.seq) {
    const bool counted =
        !cursor.unknownBefore && !lossUncounted && cursor.seq >= lossesForgottenThrough_;
    missed->emplace(counted ? std::optional<uint64_t>(firstSeq - 1 - cursor.seq) : std::nullopt);
    if (head) {
      MoveBefore(cursor, *head);
    } else {
      MoveToEnd(cursor);
    }
    cursor.unknownBefore = false;
  }
  cursor.ordinal.reset();
  uint64_t expected = firstSeq;
  for (size_t at = first, emitted = 0; head && at < index_.size() && emitted < max; ++at) {
    const IndexItem& item = index_[at];
    if (Stale(item)) continue;  // let go: its number is missing, which the next check sees
    const Entry& entry = entryOf(item);
    if (item.seq != expected || !entry.data) break;  // missing here: the next step says so
    if (!emit(HistoryItem{entry.seq, item.ordinal, entry.streamKey, entry.number, item.record->name,
                          entry.data})) {
      break;
    }
    ++expected;
    ++emitted;
  }
}

}  // namespace quivane::pubsub
