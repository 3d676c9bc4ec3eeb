// The database is the record of every prefix's state, but this process is
// its only writer (LevelDB's lock), so the states are read once at open and
// kept in memory, updated only after a write succeeded. An operation's
// records go in one WriteBatch, so a crash never leaves an item without its
// state or a total that disagrees with the prefixes; a damaged log can
// (LevelDB drops what it cannot read), so the opening counts the items and
// sets the total right.
#include "prefixqueue/prefix_queue.h"

#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "prefixqueue/marker_file.h"
#include "prefixqueue/keys.h"

namespace quivane::prefixqueue {
namespace {

namespace fs = std::filesystem;

// The total count is stored as 8 big-endian bytes.
constexpr size_t kTotalBytes = 8;
// Must match the suffix generateKeyPrefixData appends: LoadStates recognises state keys by it and
// cuts it off to get the prefix back.
constexpr std::string_view kStateSuffix = ":data";

// Stages the new state of a prefix and the new total into `batch`.
void PutState(leveldb::WriteBatch& batch, std::string_view prefix, const queue& state) {
  batch.Put(generateKeyPrefixData(prefix), EncodeQueueState(state));
}

void PutTotal(leveldb::WriteBatch& batch, uint64_t total) {
  batch.Put(getDataKey(), idToKey(total));
}

std::string_view View(const leveldb::Slice& slice) { return {slice.data(), slice.size()}; }

}  // namespace

PrefixQueue::PrefixQueue(std::string dataDir) : DataDir(std::move(dataDir)) {}

PrefixQueue::~PrefixQueue() { Close(); }

Result<std::unique_ptr<PrefixQueue>> OpenPrefixQueue(const std::string& dataDir) {
  std::unique_ptr<PrefixQueue> store(new PrefixQueue(dataDir));

  std::error_code ec;
  fs::create_directories(dataDir, ec);
  if (ec) return {nullptr, FormatError("mkdir {}: {}", dataDir, ec.message())};

  store->infoLog_ = std::make_unique<DamageLog>(dataDir);
  leveldb::Options options;
  options.create_if_missing = true;
  options.info_log = store->infoLog_.get();
  leveldb::DB* db = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, dataDir, &db);
  if (!status.ok()) return {nullptr, StatusError(status)};
  store->db_.reset(db);
  store->recovery_.damage = store->infoLog_->Take();

  // On a failed check the database is closed again (with the store), so the
  // directory can be opened by whoever owns it.
  if (Error err = checkMirvaType(dataDir, mirvaPrefixQueue)) return {nullptr, err};

  std::unique_lock lock(store->mutex_);
  store->isOpen_ = true;
  // A store whose total cannot be read is closed rather than handed back
  // half-usable: it would hold the directory's lock for nothing.
  if (Error err = store->init()) return {nullptr, err};
  lock.unlock();
  return {std::move(store), {}};
}

Error PrefixQueue::init() {
  std::string total;
  leveldb::Status status = db_->Get(leveldb::ReadOptions(), getDataKey(), &total);
  if (status.IsNotFound()) {
    size_ = 0;
  } else if (!status.ok()) {
    return StatusError(status);
  } else if (total.size() < kTotalBytes) {
    return FormatError("mirva: total count record is {} bytes long, expected {}", total.size(),
                       kTotalBytes);
  } else {
    size_ = keyToId(total);
  }
  if (Error err = LoadStates()) return err;
  // The total as the prefixes add up: a damaged log may have kept one
  // record and dropped the other.
  uint64_t counted = 0;
  for (const auto& [prefix, state] : states_) counted += state.Length();
  recovery_.storedTotal = size_;
  recovery_.countedTotal = counted;
  recovery_.damagedStates = damaged_.size();
  if (counted != size_) {
    leveldb::WriteBatch batch;
    PutTotal(batch, counted);
    if (Error err = Commit(batch)) return err;
    size_ = counted;
  }
  return {};
}

Error PrefixQueue::Commit(leveldb::WriteBatch& batch) {
  if (writeFault_) return writeFault_.err;
  leveldb::Status status = db_->Write(leveldb::WriteOptions(), &batch);
  if (status.ok()) return {};
  writeFault_ = FaultOf(status);
  return writeFault_.err;
}

WriteFault PrefixQueue::writeFault() const {
  std::unique_lock lock(mutex_);
  return writeFault_;
}

Error PrefixQueue::ProbeWrite() {
  std::unique_lock lock(mutex_);
  if (!isOpen_) return ErrDBClosed;
  leveldb::WriteBatch batch;
  PutTotal(batch, size_);
  return Commit(batch);
}

uint64_t PrefixQueue::MemoryBytes() const {
  std::unique_lock lock(mutex_);
  std::string value;
  if (!isOpen_ || !db_->GetProperty("leveldb.approximate-memory-usage", &value)) return 0;
  return std::strtoull(value.c_str(), nullptr, 10);
}

Result<MissingItems> PrefixQueue::CountMissing() const {
  std::unique_lock lock(mutex_);
  if (!isOpen_) return {{}, ErrDBClosed};
  MissingItems missing;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (const auto& [prefix, state] : states_) {
    if (state.Length() == 0) continue;
    // The prefix's items are consecutive keys: walk them beside the IDs.
    uint64_t present = 0;
    const std::string first = generateKeyPrefixID(prefix, state.Head + 1);
    const std::string last = generateKeyPrefixID(prefix, state.Tail);
    for (it->Seek(first); it->Valid() && View(it->key()) <= std::string_view(last); it->Next()) {
      ++present;
    }
    if (!it->status().ok()) return {{}, StatusError(it->status())};
    if (present < state.Length()) {
      missing.items += state.Length() - present;
      ++missing.prefixes;
    }
  }
  return {missing, {}};
}

Error PrefixQueue::ForEachItem(
    const std::function<void(std::string_view prefix, std::string_view value)>& each) const {
  std::unique_lock lock(mutex_);
  if (!isOpen_) return ErrDBClosed;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (const auto& [prefix, state] : states_) {
    if (state.Length() == 0) continue;
    const std::string last = generateKeyPrefixID(prefix, state.Tail);
    for (it->Seek(generateKeyPrefixID(prefix, state.Head + 1));
         it->Valid() && View(it->key()) <= std::string_view(last); it->Next()) {
      each(prefix, View(it->value()));
    }
    if (!it->status().ok()) return StatusError(it->status());
  }
  return {};
}

Error PrefixQueue::LoadStates() {
  // One pass over the keys, jumping over each prefix's items: an item key
  // holds the delimiter (prefixes never do), a state key is a prefix
  // followed by ":data". Every item key of prefix P sorts below P + 0x01.
  states_.clear();
  damaged_.clear();
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  it->SeekToFirst();
  while (it->Valid()) {
    std::string_view key = View(it->key());
    size_t delimiter = key.find(prefixDelimiter);
    if (delimiter != std::string_view::npos) {
      if (delimiter == 0) {
        it->Next();  // the total, or a key no prefix can own
        continue;
      }
      // For prefix "a" the seek goes to "a" 0x01, past every "a" 0x00 key but before "a:data", as
      // ':' is 0x3a. The text is copied first because Seek invalidates key.
      std::string next(key.substr(0, delimiter));
      next.push_back('\x01');
      it->Seek(next);
      continue;
    }
    if (key.ends_with(kStateSuffix)) {
      std::string prefix(key.substr(0, key.size() - kStateSuffix.size()));
      auto [state, err] = DecodeQueueState(View(it->value()));
      if (err) {
        damaged_.emplace(std::move(prefix), err);
      } else {
        states_.emplace(std::move(prefix), state);
      }
    }
    it->Next();
  }
  if (!it->status().ok()) return StatusError(it->status());
  return {};
}

// Returns a copy, so a caller can work out the next state and drop it on a failed write with
// states_ untouched. damaged_ is looked at first, or an unreadable prefix would seem never written
// and Enqueue would start it again from a fresh state.
Result<std::optional<queue>> PrefixQueue::ReadState(std::string_view prefix) const {
  std::string key(prefix);
  if (!damaged_.empty()) {
    if (auto bad = damaged_.find(key); bad != damaged_.end()) return {std::nullopt, bad->second};
  }
  auto found = states_.find(key);
  if (found == states_.end()) return {std::nullopt, {}};
  return {found->second, {}};
}

Result<std::optional<queue>> PrefixQueue::CheckedState(std::string_view prefix) const {
  if (!isOpen_) return {std::nullopt, ErrDBClosed};
  if (!IsValidPrefix(prefix)) return {std::nullopt, ErrInvalidPrefix};
  return ReadState(prefix);
}

// Turns a missing state into ErrEmpty for operations that need existing items; Enqueue uses
// CheckedState instead, since for it a missing state is a new prefix.
Result<queue> PrefixQueue::WrittenState(std::string_view prefix) const {
  auto [state, err] = CheckedState(prefix);
  if (err) return {{}, err};
  if (!state) return {{}, ErrEmpty};
  return {*state, {}};
}

// Does not check isOpen_ or the prefix, so callers must do that first. The total is tested before
// the state: a drained store gives ErrEmpty, while a drained prefix in a store with other items
// fails the bounds test.
Result<Item> PrefixQueue::getItemByPrefixID(std::string_view prefix, uint64_t id) {
  if (size_ == 0) return {{}, ErrEmpty};
  auto [state, err] = ReadState(prefix);
  if (err) return {{}, err};
  if (!state) return {{}, ErrEmpty};
  // Head is the last ID removed and Tail the last one given out: with Head 3 and Tail 5, items 4
  // and 5 are present.
  if (id <= state->Head || id > state->Tail) return {{}, ErrOutOfBounds};
  Item item{id, generateKeyPrefixID(prefix, id), {}};
  leveldb::Status status = db_->Get(leveldb::ReadOptions(), item.Key, &item.Value);
  if (!status.ok()) return {{}, StatusError(status)};
  return {std::move(item), {}};
}

Result<Item> PrefixQueue::Enqueue(std::string_view prefix, std::string_view value) {
  std::unique_lock lock(mutex_);
  auto [state, err] = CheckedState(prefix);
  if (err) return {{}, err};
  queue next = state.value_or(queue{});
  next.Tail += 1;

  Item item{next.Tail, generateKeyPrefixID(prefix, next.Tail), std::string(value)};
  leveldb::WriteBatch batch;
  batch.Put(item.Key, item.Value);
  PutState(batch, prefix, next);
  PutTotal(batch, size_ + 1);
  if (Error writeErr = Commit(batch)) return {{}, writeErr};
  states_[std::string(prefix)] = next;
  size_ += 1;
  return {std::move(item), {}};
}

EnqueueEachResult PrefixQueue::EnqueueEach(const std::vector<std::string>& prefixes,
                                           std::string_view value) {
  FanOut fanOut{&prefixes, value};
  return std::move(EnqueueEachBatch(std::span<const FanOut>(&fanOut, 1)).front());
}

std::vector<EnqueueEachResult> PrefixQueue::EnqueueEachBatch(std::span<const FanOut> fanOuts) {
  std::vector<EnqueueEachResult> results(fanOuts.size());
  std::unique_lock lock(mutex_);
  if (!isOpen_) {
    for (size_t f = 0; f < fanOuts.size(); ++f) {
      if (!fanOuts[f].prefixes->empty()) results[f].err = ErrDBClosed;
    }
    return results;
  }
  // States as this batch leaves them, so a prefix listed twice gets two IDs.
  std::map<std::string_view, queue> staged;
  leveldb::WriteBatch batch;
  size_t appended = 0;
  for (size_t f = 0; f < fanOuts.size(); ++f) {
    const std::vector<std::string>& prefixes = *fanOuts[f].prefixes;
    const leveldb::Slice value(fanOuts[f].value.data(), fanOuts[f].value.size());
    EnqueueEachResult& result = results[f];
    for (size_t i = 0; i < prefixes.size(); ++i) {
      std::string_view prefix = prefixes[i];
      if (!IsValidPrefix(prefix)) {
        if (!result.err) result.err = ErrInvalidPrefix;
        continue;
      }
      auto found = staged.find(prefix);
      if (found == staged.end()) {
        auto [state, err] = ReadState(prefix);
        if (err) {
          if (!result.err) result.err = err;
          continue;
        }
        found = staged.emplace(prefix, state.value_or(queue{})).first;
      }
      found->second.Tail += 1;
      batch.Put(generateKeyPrefixID(prefix, found->second.Tail), value);
      result.appended.push_back(i);
      ++appended;
    }
  }
  if (appended == 0) return results;
  for (const auto& [prefix, state] : staged) PutState(batch, prefix, state);
  PutTotal(batch, size_ + appended);
  if (Error writeErr = Commit(batch)) {
    for (EnqueueEachResult& result : results) {
      result.appended.clear();
      result.err = writeErr;
    }
    return results;
  }
  for (const auto& [prefix, state] : staged) states_[std::string(prefix)] = state;
  size_ += appended;
  return results;
}

// Stages the deletes and the new Head only; the caller adds the total, and updates states_ and
// size_ after the write. With Head 3 and through 5 it deletes items 4 and 5 and stores Head 5.
// through must not exceed Tail.
void PrefixQueue::StageRemoval(leveldb::WriteBatch& batch, std::string_view prefix,
                               const queue& state, uint64_t through) const {
  std::string key = generateKeyPrefixID(prefix, state.Head + 1);
  for (uint64_t id = state.Head + 1; id <= through; ++id) {
    // Only the ID's 8 bytes change from one item key to the next.
    std::string bytes = idToKey(id);
    key.replace(key.size() - bytes.size(), bytes.size(), bytes);
    batch.Delete(key);
  }
  queue next = state;
  next.Head = through;
  PutState(batch, prefix, next);
}

Result<Item> PrefixQueue::Dequeue(std::string_view prefix) {
  std::unique_lock lock(mutex_);
  auto [state, err] = WrittenState(prefix);
  if (err) return {{}, err};
  auto [item, readErr] = getItemByPrefixID(prefix, state.Head + 1);
  if (readErr) return {{}, readErr};

  leveldb::WriteBatch batch;
  StageRemoval(batch, prefix, state, item.ID);
  PutTotal(batch, size_ - 1);
  if (Error writeErr = Commit(batch)) return {{}, writeErr};
  states_[std::string(prefix)].Head = item.ID;
  size_ -= 1;
  return {std::move(item), {}};
}

Result<uint64_t> PrefixQueue::DequeueThrough(std::string_view prefix, uint64_t id) {
  std::unique_lock lock(mutex_);
  auto [state, err] = WrittenState(prefix);
  if (err) return {0, err};
  if (id > state.Tail) return {0, ErrOutOfBounds};
  if (id <= state.Head) return {0, {}};
  const uint64_t count = id - state.Head;
  leveldb::WriteBatch batch;
  StageRemoval(batch, prefix, state, id);
  PutTotal(batch, size_ - count);
  if (Error writeErr = Commit(batch)) return {0, writeErr};
  states_[std::string(prefix)].Head = id;
  size_ -= count;
  return {count, {}};
}

Result<Item> PrefixQueue::Peek(std::string_view prefix) {
  std::unique_lock lock(mutex_);
  auto [state, err] = WrittenState(prefix);
  if (err) return {{}, err};
  return getItemByPrefixID(prefix, state.Head + 1);
}

Result<PeekedRun> PrefixQueue::PeekRun(std::string_view prefix, size_t maxItems, uint64_t after) {
  std::unique_lock lock(mutex_);
  auto [state, err] = WrittenState(prefix);
  if (err) return {{}, err};
  if (size_ == 0) return {{}, ErrEmpty};
  const uint64_t head = std::max(state.Head, after);
  if (state.Tail <= head) return {{}, ErrOutOfBounds};
  const uint64_t last = head + std::min<uint64_t>(state.Tail - head, maxItems);
  PeekedRun run;
  run.firstId = head + 1;
  run.items.reserve(last - head);
  // The items of a prefix are consecutive keys: one seek, then steps. An
  // item the database lost (a damaged log) is passed over, so the prefix's
  // later items still go out.
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  std::string key = generateKeyPrefixID(prefix, head + 1);
  it->Seek(key);
  for (uint64_t id = head + 1; id <= last; ++id) {
    std::string bytes = idToKey(id);
    key.replace(key.size() - bytes.size(), bytes.size(), bytes);
    if (!it->Valid() || View(it->key()) != key) {
      if (!it->status().ok()) {
        // The run ends before what cannot be read; alone, it fails.
        if (run.lastId == 0) return {{}, StatusError(it->status())};
        break;
      }
      run.lastId = id;
      ++run.missing;
      continue;
    }
    run.items.push_back(Item{id, key, std::string(View(it->value()))});
    run.lastId = id;
    it->Next();
  }
  return {std::move(run), {}};
}

Result<uint64_t> PrefixQueue::TrimHeads(
    const std::function<bool(std::string_view value)>& isExpired, size_t maxPerBatch) {
  std::vector<std::string> prefixes;
  {
    std::unique_lock lock(mutex_);
    if (!isOpen_) return {0, ErrDBClosed};
    for (const auto& [prefix, state] : states_) {
      if (state.Length() > 0) prefixes.push_back(prefix);
    }
  }
  uint64_t removed = 0;
  size_t next = 0;
  while (next < prefixes.size()) {
    std::unique_lock lock(mutex_);
    if (!isOpen_) return {removed, ErrDBClosed};
    leveldb::WriteBatch batch;
    std::vector<std::pair<std::string*, uint64_t>> heads;
    size_t staged = 0;
    for (; next < prefixes.size() && staged < maxPerBatch; ++next) {
      const std::string& prefix = prefixes[next];
      auto found = states_.find(prefix);
      if (found == states_.end()) continue;
      const queue state = found->second;
      std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
      uint64_t through = state.Head;
      it->Seek(generateKeyPrefixID(prefix, state.Head + 1));
      while (through < state.Tail && staged < maxPerBatch && it->Valid() &&
             View(it->key()) == generateKeyPrefixID(prefix, through + 1) &&
             isExpired(View(it->value()))) {
        ++through;
        ++staged;
        it->Next();
      }
      if (!it->status().ok()) return {removed, StatusError(it->status())};
      if (through > state.Head) {
        StageRemoval(batch, prefix, state, through);
        heads.emplace_back(&prefixes[next], through);
      }
      // A prefix cut short by the batch's size goes on in the next batch.
      if (staged >= maxPerBatch && through < state.Tail) break;
    }
    if (heads.empty()) continue;
    PutTotal(batch, size_ - staged);
    if (Error writeErr = Commit(batch)) return {removed, writeErr};
    for (const auto& [prefix, head] : heads) states_[*prefix].Head = head;
    size_ -= staged;
    removed += staged;
  }
  return {removed, {}};
}

Result<Item> PrefixQueue::PeekByID(std::string_view prefix, uint64_t id) {
  std::unique_lock lock(mutex_);
  if (!isOpen_) return {{}, ErrDBClosed};
  if (!IsValidPrefix(prefix)) return {{}, ErrInvalidPrefix};
  return getItemByPrefixID(prefix, id);
}

Result<Item> PrefixQueue::Update(std::string_view prefix, uint64_t id, std::string_view newValue) {
  std::unique_lock lock(mutex_);
  auto [state, err] = WrittenState(prefix);
  if (err) return {{}, err};
  if (id <= state.Head || id > state.Tail) return {{}, ErrOutOfBounds};
  Item item{id, generateKeyPrefixID(prefix, id), std::string(newValue)};
  leveldb::WriteBatch batch;
  batch.Put(item.Key, item.Value);
  if (Error writeErr = Commit(batch)) return {{}, writeErr};
  return {std::move(item), {}};
}

uint64_t PrefixQueue::Length() const { return size_; }

Error PrefixQueue::Close() {
  std::unique_lock lock(mutex_);
  if (!isOpen_) {
    // A store that failed its open may still hold the database.
    db_.reset();
    return {};
  }
  // LevelDB's close cannot fail: it flushes nothing that was not already
  // written, and releases the directory's lock.
  db_.reset();
  size_ = 0;
  states_.clear();
  damaged_.clear();
  writeFault_ = WriteFault();
  isOpen_ = false;
  return {};
}

Error PrefixQueue::Drop() {
  if (Error err = Close()) return err;
  std::error_code ec;
  // The database must be closed first, as its files and lock lie in this directory. A directory
  // already gone is no error, so a second Drop() succeeds.
  fs::remove_all(DataDir, ec);
  if (ec) return FormatError("remove {}: {}", DataDir, ec.message());
  return {};
}

}  // namespace quivane::prefixqueue
