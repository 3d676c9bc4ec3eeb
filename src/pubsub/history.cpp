// The history: per-type deques of shared payloads, two ordered indexes that
// say what goes first when memory runs short, and the arithmetic that turns
// what was let go into an exact count of what a subscriber missed.
//
// A catch-up of one type counts in that type's ordinals: a subscriber after
// the k-th message of a type that now holds messages from the h-th on missed
// h - 1 - k of them. A catch-up of every type counts in message numbers,
// which have no holes: between the cursor and the next message held, every
// number is a message missed.
#include "pubsub/history.h"

#include <algorithm>

namespace quivane::pubsub {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// What an entry costs beyond its payload: its slot in the deque, and the
// shared payload's control block and string, which the history keeps alive.
constexpr uint64_t kEntryOverhead = 96;
// What a type's record costs beyond its name: the record, its map node and
// index node.
constexpr uint64_t kRecordOverhead = 192;
// Cluster mode: a message's stream key, kept beside its number.
constexpr uint64_t kStreamKeyCost = 24;
// Cluster mode: losses remembered (each one a trim that passed this server
// or a stream made anew: rare).
constexpr size_t kMaxLosses = 1024;
// The age limit is checked this often (or four times per age, if shorter).
constexpr auto kLongestExpiryTick = std::chrono::seconds(1);
constexpr auto kShortestExpiryTick = std::chrono::milliseconds(10);

}  // namespace

History::History(asio::any_io_executor executor, HistoryLimits limits)
    : executor_(executor), limits_(limits), expiry_(executor) {}

History::~History() = default;

uint64_t History::EntryCost(const Message& data) {
  return kEntryOverhead + (data ? data->size() : 0);
}

uint64_t History::RecordCost(const TypeRecord& record) {
  return kRecordOverhead + record.name.size();
}

void History::Stop() {
  stopped_ = true;
  expiry_.cancel();
}

History::Appended History::Append(const std::string& type, const Message& data,
                                  uint64_t streamKey) {
  const uint64_t seq = ++lastSeq_;
  lastStreamKey_ = streamKey;
  TypeRecord* record = lastRecord_;
  if (record == nullptr || record->name != type) {
    auto it = types_.find(type);
    if (it == types_.end()) {
      auto made = std::make_unique<TypeRecord>();
      made->name = type;
      made->firstSeq = seq;
      record = made.get();
      types_.emplace(type, std::move(made));
      totalBytes_ += RecordCost(*record);
    } else {
      record = it->second.get();
    }
    lastRecord_ = record;
  }
  const bool wasEmpty = Empty(*record);
  if (wasEmpty && record->lastSeq != 0) idleByLastSeq_.erase({record->lastSeq, record});
  const uint64_t ordinal = record->nextOrdinal++;
  record->lastSeq = seq;
  if (!expiryArmed_) {
    now_ = Clock::now();
    ArmExpiry();
  }
  Message kept = data;
  // A payload that could never fit is not kept; its entry still marks the
  // place, so a catch-up reports it missing there.
  const uint64_t payloadCost = EntryCost(data);
  if (payloadCost > limits_.bytesPerType || payloadCost > limits_.totalBytes) kept.reset();
  if (!record->entries) record->entries.emplace();
  record->entries->push_back(Entry{seq, streamKey, now_, std::move(kept)});
  const uint64_t cost = EntryCost(record->entries->back().data);
  record->bytes += cost;
  totalBytes_ += cost;
  if (wasEmpty) {
    byOldestEntry_.emplace(seq, record);
    record->indexKey = seq;
  }
  if (streamKey != 0) {
    streamKeys_.emplace_back(seq, streamKey);
    totalBytes_ += kStreamKeyCost;
  }

  while (!Empty(*record) && (record->entries->size() > limits_.messagesPerType ||
                             record->bytes > limits_.bytesPerType)) {
    DropFront(*record);
  }
  while (totalBytes_ > limits_.totalBytes) {
    TypeRecord* holder = OldestHolder();
    const bool haveIdle = !idleByLastSeq_.empty();
    if (holder == nullptr && !haveIdle) break;
    if (holder != nullptr &&
        (!haveIdle || holder->entries->front().seq < idleByLastSeq_.begin()->first)) {
      DropFront(*holder);
    } else {
      ForgetIdle(*idleByLastSeq_.begin()->second);
    }
    TrimStreamKeys();
  }
  TrimStreamKeys();
  return {seq, ordinal};
}

History::TypeRecord* History::OldestHolder() {
  while (!byOldestEntry_.empty()) {
    auto first = byOldestEntry_.begin();
    TypeRecord* record = first->second;
    const uint64_t front = record->entries->front().seq;
    if (first->first == front) return record;
    // Its key lags: put it right, and look again.
    auto node = byOldestEntry_.extract(first);
    node.value().first = front;
    record->indexKey = front;
    byOldestEntry_.insert(std::move(node));
  }
  return nullptr;
}

void History::TrimStreamKeys() {
  if (streamKeys_.size() <= 1) return;
  const TypeRecord* holder = OldestHolder();
  const uint64_t oldestHeld = holder ? holder->entries->front().seq : lastSeq_ + 1;
  // The newest key stays: a subscriber back with the latest position has
  // missed nothing, held or not.
  while (streamKeys_.size() > 1 && streamKeys_.front().first < oldestHeld) {
    streamKeysTrimmed_ = streamKeys_.front().first;
    streamKeys_.pop_front();
    totalBytes_ -= kStreamKeyCost;
  }
}

void History::MarkLoss(std::optional<uint64_t> count) {
  const uint64_t taken = count.value_or(1);
  if (taken == 0) return;
  const uint64_t first = lastSeq_ + 1;
  lastSeq_ += taken;
  lastLossSeq_ = lastSeq_;
  losses_.emplace(first, Loss{lastSeq_, count.has_value()});
  if (losses_.size() > kMaxLosses) {
    // A cursor before it can no longer tell where it was: as a forgotten type.
    forgottenThrough_ = std::max(forgottenThrough_, losses_.begin()->second.lastSeq);
    losses_.erase(losses_.begin());
  }
}

void History::NewStream(uint64_t epoch) {
  epoch_ = epoch;
  streamPositions_ = true;
  while (TypeRecord* holder = OldestHolder()) DropFront(*holder);
  totalBytes_ -= kStreamKeyCost * streamKeys_.size();
  streamKeys_.clear();
  streamKeysTrimmed_ = lastSeq_;
  coverageFromKey_ = 0;
  MarkLoss(std::nullopt);
}

std::optional<uint64_t> History::SeqAtStreamKey(uint64_t key) const {
  if (key < coverageFromKey_) return std::nullopt;
  auto after = std::upper_bound(streamKeys_.begin(), streamKeys_.end(), key,
                                [](uint64_t wanted, const std::pair<uint64_t, uint64_t>& known) {
                                  return wanted < known.second;
                                });
  if (after != streamKeys_.begin()) return std::prev(after)->first;
  // Before every key known: the start, if no key was ever given back and no
  // loss (whose keys are unknown) comes first.
  const uint64_t firstKnown = streamKeys_.empty() ? lastSeq_ + 1 : streamKeys_.front().first;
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

void History::DropFront(TypeRecord& record) {
  Entry& front = record.entries->front();
  const uint64_t cost = EntryCost(front.data);
  record.bytes -= cost;
  totalBytes_ -= cost;
  record.lastDroppedSeq = front.seq;
  record.entries->pop_front();
  ++record.headOrdinal;
  if (record.entries->empty()) {
    record.entries.reset();
    byOldestEntry_.erase({record.indexKey, &record});
    record.indexKey = 0;
    idleByLastSeq_.emplace(record.lastSeq, &record);
  }
}

void History::ForgetIdle(TypeRecord& record) {
  idleByLastSeq_.erase({record.lastSeq, &record});
  forgottenThrough_ = std::max(forgottenThrough_, record.lastSeq);
  totalBytes_ -= RecordCost(record);
  if (lastRecord_ == &record) lastRecord_ = nullptr;
  const std::string name = record.name;
  types_.erase(name);
}

void History::Expire(Clock::time_point now) {
  const Clock::time_point cutoff = now - limits_.age;
  // Entries are stamped in the order they are numbered, so the oldest
  // entry of all is the front of the type first in the index.
  while (TypeRecord* holder = OldestHolder()) {
    if (holder->entries->front().at > cutoff) break;
    DropFront(*holder);
  }
  TrimStreamKeys();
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
    if (!self->byOldestEntry_.empty()) self->ArmExpiry();
  });
}

HistoryCursor History::Tail(const std::string* type) const {
  HistoryCursor cursor;
  cursor.seq = lastSeq_;
  cursor.streamKey = lastStreamKey_;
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
    if (cursor.unknownBefore || cursor.seq < forgottenThrough_ ||
        LossBetween(cursor.seq, lastSeq_ + 1, &lossUncounted)) {
      missed->emplace(std::nullopt);
    }
    if (cursor.seq < lastSeq_) {
      cursor.seq = lastSeq_;
      cursor.streamKey = lastStreamKey_;
    }
    cursor.ordinal = 0;
    cursor.unknownBefore = false;
    return;
  }
  TypeRecord& record = *it->second;
  const size_t held = record.entries ? record.entries->size() : 0;
  size_t start = 0;
  if (held > 0) {
    start = static_cast<size_t>(
        std::upper_bound(record.entries->begin(), record.entries->end(), cursor.seq,
                         [](uint64_t seq, const Entry& entry) { return seq < entry.seq; }) -
        record.entries->begin());
  }
  // How many of this record's messages are at or before the cursor.
  std::optional<uint64_t> rank;
  bool unknownOlder = cursor.unknownBefore;
  if (cursor.seq < record.firstSeq) {
    rank = 0;
    // An earlier record of this type, forgotten, may have had messages
    // after the cursor.
    if (cursor.seq < forgottenThrough_) unknownOlder = true;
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
  while (next < held && !(*record.entries)[next].data) ++next;
  const uint64_t nextOrdinal = next < held ? record.headOrdinal + next : record.nextOrdinal;
  // Whatever a loss took may have been of this type: uncounted.
  bool lossUncounted = false;
  if (LossBetween(cursor.seq, next < held ? (*record.entries)[next].seq : lastSeq_ + 1,
                  &lossUncounted)) {
    unknownOlder = true;
  }
  const bool counted = rank.has_value() && !unknownOlder;
  if (!counted || nextOrdinal - 1 > *rank) {
    missed->emplace(counted ? std::optional<uint64_t>(nextOrdinal - 1 - *rank) : std::nullopt);
    if (next < held) {
      cursor.seq = (*record.entries)[next].seq - 1;
      cursor.streamKey = (*record.entries)[next].streamKey - 1;
    } else if (cursor.seq < lastSeq_) {
      cursor.seq = lastSeq_;
      cursor.streamKey = lastStreamKey_;
    }
    rank = nextOrdinal - 1;
  }
  cursor.ordinal = rank;
  cursor.unknownBefore = false;
  for (size_t i = next, emitted = 0; i < held && emitted < max; ++i, ++emitted) {
    const Entry& entry = (*record.entries)[i];
    if (!entry.data) break;  // missing here: the next step says so
    if (!emit(HistoryItem{entry.seq, record.headOrdinal + i, entry.streamKey, record.name,
                          entry.data})) {
      break;
    }
  }
}

void History::ReadAll(HistoryCursor& cursor, size_t max,
                      std::optional<std::optional<uint64_t>>* missed,
                      const std::function<bool(const HistoryItem&)>& emit) {
  struct Head {
    uint64_t seq;
    TypeRecord* record;
    size_t index;
    bool operator>(const Head& other) const { return seq > other.seq; }
  };
  std::vector<Head> heads;
  if (cursor.seq < lastSeq_) {
    for (const auto& [oldest, record] : byOldestEntry_) {
      const std::deque<Entry>& entries = *record->entries;
      if (entries.back().seq <= cursor.seq) continue;
      const size_t index = static_cast<size_t>(
          std::upper_bound(entries.begin(), entries.end(), cursor.seq,
                           [](uint64_t seq, const Entry& entry) { return seq < entry.seq; }) -
          entries.begin());
      heads.push_back(Head{entries[index].seq, record, index});
    }
  }
  std::make_heap(heads.begin(), heads.end(), std::greater<>());
  auto pop = [&]() -> std::optional<Head> {
    if (heads.empty()) return std::nullopt;
    std::pop_heap(heads.begin(), heads.end(), std::greater<>());
    Head head = heads.back();
    heads.pop_back();
    if (head.index + 1 < head.record->entries->size()) {
      heads.push_back(
          Head{(*head.record->entries)[head.index + 1].seq, head.record, head.index + 1});
      std::push_heap(heads.begin(), heads.end(), std::greater<>());
    }
    return head;
  };
  auto entryOf = [](const Head& head) -> const Entry& {
    return (*head.record->entries)[head.index];
  };

  // The first message held after the cursor; numbers before it are missed.
  std::optional<Head> first = pop();
  while (first && !entryOf(*first).data) first = pop();
  const uint64_t firstSeq = first ? first->seq : lastSeq_ + 1;
  bool lossUncounted = false;
  LossBetween(cursor.seq, firstSeq, &lossUncounted);
  if (cursor.unknownBefore || firstSeq - 1 > cursor.seq) {
    missed->emplace(cursor.unknownBefore || lossUncounted
                        ? std::nullopt
                        : std::optional<uint64_t>(firstSeq - 1 - cursor.seq));
    cursor.seq = firstSeq - 1;
    cursor.streamKey = first ? entryOf(*first).streamKey - 1 : lastStreamKey_;
    cursor.unknownBefore = false;
  }
  cursor.ordinal.reset();
  uint64_t expected = firstSeq;
  for (size_t emitted = 0; first && emitted < max; ++emitted) {
    const Entry& entry = entryOf(*first);
    if (first->seq != expected || !entry.data) break;  // missing here: the next step says so
    if (!emit(HistoryItem{entry.seq, first->record->headOrdinal + first->index, entry.streamKey,
                          first->record->name, entry.data})) {
      break;
    }
    ++expected;
    first = pop();
  }
}

}  // namespace quivane::pubsub
