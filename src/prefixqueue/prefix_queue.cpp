// Every operation reads the prefix state afresh (nothing is cached, so the
// database stays the single source of truth) and writes an operation's
// records in one WriteBatch, so a crash never leaves an item without its
// state or a total that disagrees with the prefixes.
#include "prefixqueue/prefix_queue.h"

#include <leveldb/options.h>
#include <leveldb/write_batch.h>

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

// Stages the new state of a prefix and the new total into `batch`.
void PutState(leveldb::WriteBatch& batch, std::string_view prefix,
              const queue& state) {
  batch.Put(generateKeyPrefixData(prefix), EncodeQueueState(state));
}

void PutTotal(leveldb::WriteBatch& batch, uint64_t total) {
  batch.Put(getDataKey(), idToKey(total));
}

}  // namespace

PrefixQueue::PrefixQueue(std::string dataDir) : DataDir(std::move(dataDir)) {}

PrefixQueue::~PrefixQueue() { Close(); }

Result<std::unique_ptr<PrefixQueue>> OpenPrefixQueue(const std::string& dataDir) {
  std::unique_ptr<PrefixQueue> store(new PrefixQueue(dataDir));

  std::error_code ec;
  fs::create_directories(dataDir, ec);
  if (ec) return {nullptr, Errorf("mkdir {}: {}", dataDir, ec.message())};

  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, dataDir, &db);
  if (!status.ok()) return {nullptr, StatusError(status)};
  store->db_.reset(db);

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
    return {};
  }
  if (!status.ok()) return StatusError(status);
  if (total.size() < kTotalBytes) {
    return Errorf("mirva: total count record is {} bytes long, expected {}",
                  total.size(), kTotalBytes);
  }
  size_ = keyToId(total);
  return {};
}

Result<std::optional<queue>> PrefixQueue::ReadState(std::string_view prefix) {
  std::string record;
  leveldb::Status status =
      db_->Get(leveldb::ReadOptions(), generateKeyPrefixData(prefix), &record);
  if (status.IsNotFound()) return {std::nullopt, {}};
  if (!status.ok()) return {std::nullopt, StatusError(status)};
  auto [state, err] = DecodeQueueState(record);
  if (err) return {std::nullopt, err};
  return {state, {}};
}

Result<Item> PrefixQueue::getItemByPrefixID(std::string_view prefix, uint64_t id) {
  if (size_ == 0) return {{}, ErrEmpty};
  auto [state, err] = ReadState(prefix);
  if (err) return {{}, err};
  if (!state) return {{}, ErrEmpty};
  if (id <= state->Head || id > state->Tail) return {{}, ErrOutOfBounds};
  Item item{id, generateKeyPrefixID(prefix, id), {}};
  leveldb::Status status = db_->Get(leveldb::ReadOptions(), item.Key, &item.Value);
  if (!status.ok()) return {{}, StatusError(status)};
  return {std::move(item), {}};
}

Result<Item> PrefixQueue::Enqueue(std::string_view prefix, std::string_view value) {
  std::unique_lock lock(mutex_);
  if (!isOpen_) return {{}, ErrDBClosed};
  if (!IsValidPrefix(prefix)) return {{}, ErrInvalidPrefix};
  auto [state, err] = ReadState(prefix);
  if (err) return {{}, err};
  queue next = state.value_or(queue{});
  next.Tail += 1;

  Item item{next.Tail, generateKeyPrefixID(prefix, next.Tail), std::string(value)};
  leveldb::WriteBatch batch;
  batch.Put(item.Key, item.Value);
  PutState(batch, prefix, next);
  PutTotal(batch, size_ + 1);
  leveldb::Status status = db_->Write(leveldb::WriteOptions(), &batch);
  if (!status.ok()) return {{}, StatusError(status)};
  size_ += 1;
  return {std::move(item), {}};
}

EnqueueEachResult PrefixQueue::EnqueueEach(const std::vector<std::string>& prefixes,
                                           std::string_view value) {
  EnqueueEachResult result;
  std::unique_lock lock(mutex_);
  if (!isOpen_) {
    if (!prefixes.empty()) result.err = ErrDBClosed;
    return result;
  }
  // States as this batch leaves them, so a prefix listed twice gets two IDs.
  std::map<std::string_view, queue> staged;
  leveldb::WriteBatch batch;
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
    batch.Put(generateKeyPrefixID(prefix, found->second.Tail),
              leveldb::Slice(value.data(), value.size()));
    result.appended.push_back(i);
  }
  if (result.appended.empty()) return result;
  for (const auto& [prefix, state] : staged) PutState(batch, prefix, state);
  PutTotal(batch, size_ + result.appended.size());
  leveldb::Status status = db_->Write(leveldb::WriteOptions(), &batch);
  if (!status.ok()) {
    result.appended.clear();
    if (!result.err) result.err = StatusError(status);
    return result;
  }
  size_ += result.appended.size();
  return result;
}

Result<Item> PrefixQueue::Dequeue(std::string_view prefix) {
  std::unique_lock lock(mutex_);
  if (!isOpen_) return {{}, ErrDBClosed};
  if (!IsValidPrefix(prefix)) return {{}, ErrInvalidPrefix};
  auto [state, err] = ReadState(prefix);
  if (err) return {{}, err};
  if (!state) return {{}, ErrEmpty};
  auto [item, readErr] = getItemByPrefixID(prefix, state->Head + 1);
  if (readErr) return {{}, readErr};

  queue next = *state;
  next.Head += 1;
  leveldb::WriteBatch batch;
  batch.Delete(item.Key);
  PutState(batch, prefix, next);
  PutTotal(batch, size_ - 1);
  leveldb::Status status = db_->Write(leveldb::WriteOptions(), &batch);
  if (!status.ok()) return {{}, StatusError(status)};
  size_ -= 1;
  return {std::move(item), {}};
}

Result<Item> PrefixQueue::Peek(std::string_view prefix) {
  std::shared_lock lock(mutex_);
  if (!isOpen_) return {{}, ErrDBClosed};
  if (!IsValidPrefix(prefix)) return {{}, ErrInvalidPrefix};
  auto [state, err] = ReadState(prefix);
  if (err) return {{}, err};
  if (!state) return {{}, ErrEmpty};
  return getItemByPrefixID(prefix, state->Head + 1);
}

Result<Item> PrefixQueue::PeekByID(std::string_view prefix, uint64_t id) {
  std::shared_lock lock(mutex_);
  if (!isOpen_) return {{}, ErrDBClosed};
  if (!IsValidPrefix(prefix)) return {{}, ErrInvalidPrefix};
  return getItemByPrefixID(prefix, id);
}

Result<Item> PrefixQueue::Update(std::string_view prefix, uint64_t id,
                                 std::string_view newValue) {
  std::unique_lock lock(mutex_);
  if (!isOpen_) return {{}, ErrDBClosed};
  if (!IsValidPrefix(prefix)) return {{}, ErrInvalidPrefix};
  auto [state, err] = ReadState(prefix);
  if (err) return {{}, err};
  if (!state) return {{}, ErrEmpty};
  if (id <= state->Head || id > state->Tail) return {{}, ErrOutOfBounds};
  Item item{id, generateKeyPrefixID(prefix, id), std::string(newValue)};
  leveldb::Status status = db_->Put(leveldb::WriteOptions(), item.Key, item.Value);
  if (!status.ok()) return {{}, StatusError(status)};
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
  isOpen_ = false;
  return {};
}

Error PrefixQueue::Drop() {
  if (Error err = Close()) return err;
  std::error_code ec;
  fs::remove_all(DataDir, ec);
  if (ec) return Errorf("remove {}: {}", DataDir, ec.message());
  return {};
}

}  // namespace quivane::prefixqueue
