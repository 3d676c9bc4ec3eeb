// The message queue's operations. LevelDB handles are safe for concurrent
// use and the prefix queue guards itself, so the queue's own locks only
// order Open/Close against the others and keep save times unique.
#include "store/queue.h"

#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/paths.h"
#include "prefixqueue/errors.h"
#include "prefixqueue/keys.h"
#include "base/blocking_pool.h"
#include "base/log.h"
#include "store/message_keys.h"

namespace quivane {
namespace {

namespace fs = std::filesystem;
using prefixqueue::StatusError;

const Error kErrNotOpen("queue was not opened yet");
const Error kErrStillOpen("the queue is still open. Close it first");
const Error kErrAlreadyOpen("queue is already open");

// Message keys start with a digit (save times after 1970), subscription
// keys with "s": the vacuum's walk starts here and never reaches the latter.
constexpr std::string_view kFirstMessageKey = "0";
// The start of every subscription key.
constexpr std::string_view kSubscriptionsStart = "subscriptions:";

// Expired keys removed per batch by the vacuum: large enough that a long
// absence is trimmed in a few writes, small enough that the prefix queue's
// lock is never held for long.
constexpr size_t kTrimBatch = 4096;

int64_t SystemClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> QueueDirectory(const std::string& name) {
  auto [home, err] = platform::HomeDirectory();
  if (err) return {{}, err};
  return {(fs::path(home) / name).string(), {}};
}

// getMessageStorePath / getPrefixQueuePath.
Result<std::string> getMessageStorePath(const std::string& name) {
  auto [dir, err] = QueueDirectory(name);
  if (err) return {{}, err};
  return {(fs::path(dir) / "msg.db").string(), {}};
}

Result<std::string> getPrefixQueuePath(const std::string& name) {
  auto [dir, err] = QueueDirectory(name);
  if (err) return {{}, err};
  return {(fs::path(dir) / "subs.db").string(), {}};
}

Result<std::unique_ptr<leveldb::DB>> connectToMessageStore(const std::string& name) {
  auto [path, err] = getMessageStorePath(name);
  if (err) return {nullptr, err};
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return {nullptr, FormatError("mkdir {}: {}", path, ec.message())};
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, path, &db);
  if (!status.ok()) return {nullptr, StatusError(status)};
  return {std::unique_ptr<leveldb::DB>(db), {}};
}

Result<std::unique_ptr<prefixqueue::PrefixQueue>> connectToPrefixQueue(const std::string& name) {
  auto [path, err] = getPrefixQueuePath(name);
  if (err) return {nullptr, err};
  return prefixqueue::OpenPrefixQueue(path);
}

Error RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return FormatError("remove {}: {}", path, ec.message());
  return {};
}

}  // namespace

const Error ErrStaleMessage("message is stale");

Result<std::shared_ptr<Queue>> NewQueue(std::string name, std::vector<std::string> messageTypes,
                                        const QueueOptions& options) {
  std::shared_ptr<Queue> queue(new Queue(std::move(name), std::move(messageTypes)));
  for (const auto& option : options) {
    if (option) option->set(*queue);
  }
  return {std::move(queue), {}};
}

Queue::Queue(std::string name, std::vector<std::string> messageTypes)
    : name_(std::move(name)),
      messageTypes_(std::move(messageTypes)),
      clock_(SystemClockNs),
      lastSaveTimeNs_(std::numeric_limits<int64_t>::min()) {}

Queue::~Queue() {
  if (IsOpen()) Close();
}

Error Queue::Open() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (IsOpen()) return kErrAlreadyOpen;
  // makeCleanupTask first: an interval the timer cannot work with is refused
  // before anything is opened.
  auto [task, taskErr] = Task::Make(cleanupInterval_, [this] { Vacuum(); });
  if (taskErr) return FormatError("invalid cleanup interval: {}", taskErr.text());

  auto [store, storeErr] = connectToMessageStore(name_);
  if (storeErr) return storeErr;
  // On failure the message store closes again with `store`, so a later
  // Open can take the directory.
  auto [pq, pqErr] = connectToPrefixQueue(name_);
  if (pqErr) return pqErr;

  openedAtNs_ = clock_();
  {
    std::unique_lock state(stateMutex_);
    store_ = std::move(store);
    pq_ = std::move(pq);
    isOpen_ = true;
  }
  cleanupTask_ = std::move(task);
  cleanupTask_->Start();
  return {};
}

Error Queue::Close() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (!IsOpen()) return kErrNotOpen;
  // Stop returns only after a running Vacuum has returned.
  cleanupTask_->Stop();
  cleanupTask_.reset();

  std::unique_lock state(stateMutex_);
  if (Error err = pq_->Close()) return err;
  pq_.reset();
  store_.reset();  // LevelDB's close cannot fail
  isOpen_ = false;
  return {};
}

int64_t Queue::nextSaveTime() {
  std::lock_guard lock(saveTimeMutex_);
  int64_t now = clock_();
  // Two saves in one clock reading, or a clock set back, would otherwise
  // give a key that replaces an earlier message of the same type.
  if (now <= lastSaveTimeNs_) now = lastSaveTimeNs_ + 1;
  lastSaveTimeNs_ = now;
  return now;
}

Result<std::string> Queue::saveDataToStore(std::string_view messageType, std::string_view data) {
  std::string key = MessageKey(nextSaveTime(), messageType);
  leveldb::Status status =
      store_->Put(leveldb::WriteOptions(), key, leveldb::Slice(data.data(), data.size()));
  if (!status.ok()) {
    return {{}, FormatError("error saving data to message store: {}", StatusError(status).text())};
  }
  return {std::move(key), {}};
}

Result<std::vector<std::string>> Queue::getSubscriberIdsForMessageType(
    std::string_view messageType) {
  // Every subscription key of the type starts with this prefix and they are
  // contiguous in key order; keys of other types that share it (a type that
  // continues with the separator text) are told apart by their value.
  const std::string prefix = SubscriptionKeyPrefix(name_, messageType);
  std::vector<std::string> ids;
  std::unique_ptr<leveldb::Iterator> it(store_->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    std::string_view key(it->key().data(), it->key().size());
    std::string_view value(it->value().data(), it->value().size());
    if (auto id = SubscriberIdOfRecord(name_, messageType, key, value)) {
      ids.push_back(std::move(*id));
    }
  }
  leveldb::Status status = it->status();
  if (!status.ok()) {
    // "retreiving" is misspelled on purpose: log searches match the exact text.
    return {{},
            FormatError("error retreiving subscriptions for {}: {}", messageType,
                        StatusError(status).text())};
  }
  return {std::move(ids), {}};
}

Error Queue::Enqueue(std::string_view messageType, std::string_view data) {
  ToStore message{messageType, data};
  return std::move(EnqueueBatch(std::span<const ToStore>(&message, 1)).front());
}

std::vector<Error> Queue::EnqueueBatch(std::span<const ToStore> messages) {
  std::vector<Error> errors(messages.size());
  // Per message: its key, and the ids of its type (looked up once per type
  // and batch; shared by the messages of that type).
  std::vector<std::string> keys(messages.size());
  std::vector<const std::vector<std::string>*> idsOf(messages.size(), nullptr);
  std::vector<std::pair<std::string_view, std::vector<std::string>>> idsByType;
  std::vector<prefixqueue::FanOut> fanOuts;
  std::vector<size_t> fanOutMessage;
  std::vector<prefixqueue::EnqueueEachResult> added;
  {
    std::shared_lock state(stateMutex_);
    if (!IsOpen()) {
      for (Error& err : errors) err = kErrNotOpen;
      return errors;
    }
    // saveDataToStore for every message: one batch, so one write.
    leveldb::WriteBatch batch;
    for (size_t i = 0; i < messages.size(); ++i) {
      keys[i] = MessageKey(nextSaveTime(), messages[i].messageType);
      batch.Put(keys[i], leveldb::Slice(messages[i].data.data(), messages[i].data.size()));
    }
    leveldb::Status status = store_->Write(leveldb::WriteOptions(), &batch);
    if (!status.ok()) {
      Error err = FormatError("error saving data to message store: {}", StatusError(status).text());
      for (Error& each : errors) each = err;
      return errors;
    }
    idsByType.reserve(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      const std::string_view type = messages[i].messageType;
      auto known = std::find_if(idsByType.begin(), idsByType.end(),
                                [&](const auto& entry) { return entry.first == type; });
      if (known == idsByType.end()) {
        auto found = getSubscriberIdsForMessageType(type);
        if (found.err) {
          errors[i] = found.err;
          continue;
        }
        idsByType.emplace_back(type, std::move(found.value));
        known = idsByType.end() - 1;
      }
      idsOf[i] = &known->second;
      // addDataToSubscriberQueues: one batch for all ids and messages; the
      // keys still reach each id's queue in enqueue order.
      fanOuts.push_back({idsOf[i], keys[i]});
      fanOutMessage.push_back(i);
    }
    added = pq_->EnqueueEachBatch(fanOuts);
  }

  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(listenerMutex_);
    listener = enqueueListener_;
  }
  std::vector<std::string_view> told;
  for (size_t f = 0; f < added.size(); ++f) {
    const size_t i = fanOutMessage[f];
    if (listener) {
      for (size_t index : added[f].appended) {
        std::string_view id = (*idsOf[i])[index];
        if (std::find(told.begin(), told.end(), id) != told.end()) continue;
        told.push_back(id);
        listener((*idsOf[i])[index]);
      }
    }
    if (added[f].err) {
      errors[i] = FormatError("error loading data to {} Queue: {}", messages[i].messageType,
                              added[f].err.text());
    }
  }
  return errors;
}

Result<Queue::Pending> Queue::Peek(const std::string& subscriberId) {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return {{}, kErrNotOpen};
  auto [item, peekErr] = pq_->Peek(subscriberId);
  if (peekErr) {
    return {{},
            FormatError("error retrieving next message id for subscriber {}: {}", subscriberId,
                        peekErr.text())};
  }
  std::string data;
  leveldb::Status status = store_->Get(leveldb::ReadOptions(), item.Value, &data);
  if (status.IsNotFound()) {
    // Vacuumed: the key leads nowhere, so it leaves the queue.
    auto [removed, removeErr] = pq_->Dequeue(subscriberId);
    if (removeErr) {
      return {{},
              FormatError("error retrieving next message id for subscriber {}: {}", subscriberId,
                          removeErr.text())};
    }
    return {{}, ErrStaleMessage};
  }
  if (!status.ok()) {
    // "susbcriber" is misspelled on purpose: log searches match the exact text.
    return {{},
            FormatError("error retrieving message of id: {} for susbcriber: {}: {}", item.Value,
                        subscriberId, StatusError(status).text())};
  }
  return {{item.ID, MakeMessage(std::move(data))}, {}};
}

Error Queue::Acknowledge(const std::string& subscriberId, uint64_t itemId) {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return kErrNotOpen;
  auto [removed, err] = pq_->Dequeue(subscriberId);
  if (err) {
    return FormatError("error removing delivered message id for subscriber {}: {}", subscriberId,
                       err.text());
  }
  if (removed.ID != itemId) {
    // Cannot happen while the deliveries of an id take turns; reported
    // rather than passed over.
    return FormatError(
        "error removing delivered message id for subscriber {}: "
        "removed item {} instead of {}",
        subscriberId, removed.ID, itemId);
  }
  return {};
}

Result<Queue::Run> Queue::PeekRun(const std::string& subscriberId, size_t maxMessages) {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return {{}, kErrNotOpen};
  auto [items, peekErr] = pq_->PeekRun(subscriberId, maxMessages);
  if (peekErr) {
    return {{},
            FormatError("error retrieving next message id for subscriber {}: {}", subscriberId,
                        peekErr.text())};
  }
  Run run;
  run.messages.reserve(items.size());
  if (!items.empty()) run.firstItemId = items.front().ID;
  for (prefixqueue::Item& item : items) {
    std::string data;
    leveldb::Status status = store_->Get(leveldb::ReadOptions(), item.Value, &data);
    if (status.IsNotFound()) {
      run.lastItemId = item.ID;  // vacuumed: skipped with the run
      continue;
    }
    if (!status.ok()) {
      // The run ends before the key that cannot be read; alone, it fails.
      if (run.lastItemId != 0) break;
      // "susbcriber" is misspelled on purpose: log searches match the exact text.
      return {{},
              FormatError("error retrieving message of id: {} for susbcriber: {}: {}", item.Value,
                          subscriberId, StatusError(status).text())};
    }
    run.messages.push_back({item.ID, MakeMessage(std::move(data))});
    run.lastItemId = item.ID;
  }
  return {std::move(run), {}};
}

Error Queue::AcknowledgeThrough(const std::string& subscriberId, uint64_t itemId) {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return kErrNotOpen;
  auto [removed, err] = pq_->DequeueThrough(subscriberId, itemId);
  if (err) {
    return FormatError("error removing delivered message id for subscriber {}: {}", subscriberId,
                       err.text());
  }
  return {};
}

Error Queue::Vacuum() {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return kErrNotOpen;
  Error expireErr = expireMessages();
  // After the expiry, so an id whose last messages just expired counts as
  // having none.
  Error forgetErr = forgetIdleIds();
  return expireErr ? expireErr : forgetErr;
}

Error Queue::expireMessages() {
  std::optional<std::string> lastStaleKey = LastStaleKey(clock_(), timeToLiveInSeconds_);
  if (!lastStaleKey) return {};

  leveldb::WriteBatch batch;
  bool any = false;
  {
    // The iterator reads a snapshot taken now: messages saved meanwhile have
    // later times and lie outside the range anyway.
    std::unique_ptr<leveldb::Iterator> it(store_->NewIterator(leveldb::ReadOptions()));
    for (it->Seek(leveldb::Slice(kFirstMessageKey.data(), kFirstMessageKey.size()));
         it->Valid() && it->key().compare(*lastStaleKey) < 0; it->Next()) {
      batch.Delete(it->key());
      any = true;
    }
    leveldb::Status status = it->status();
    if (!status.ok()) {
      return FormatError("error accessing stale messages: {}", StatusError(status).text());
    }
  }
  if (any) {  // an empty batch would only add to the log
    leveldb::Status status = store_->Write(leveldb::WriteOptions(), &batch);
    if (!status.ok()) return StatusError(status);
  }
  // The keys of those messages can only be skipped: an id that stays away
  // would otherwise keep them for ever.
  const std::string& bound = *lastStaleKey;
  auto isExpired = [&bound](std::string_view key) {
    return key >= kFirstMessageKey && key < bound;
  };
  auto [trimmed, trimErr] = pq_->TrimHeads(isExpired, kTrimBatch);
  if (trimErr) return FormatError("error trimming expired message ids: {}", trimErr.text());
  return {};
}

void Queue::Connected(const std::string& subscriberId) {
  if (forgetAfter_ <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(presenceMutex_);
  Presence& presence = presence_[subscriberId];
  ++presence.connections;
  presence.lastSeenNs = clock_();
}

void Queue::Disconnected(const std::string& subscriberId) {
  if (forgetAfter_ <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(presenceMutex_);
  auto it = presence_.find(subscriberId);
  if (it == presence_.end()) return;
  if (it->second.connections > 0) --it->second.connections;
  it->second.lastSeenNs = clock_();
}

Error Queue::forgetIdleIds() {
  if (forgetAfter_ <= std::chrono::nanoseconds::zero()) return {};
  const int64_t seenBefore = clock_() - static_cast<int64_t>(forgetAfter_.count());
  if (openedAtNs_ > seenBefore) return {};  // nobody can have been away that long yet
  // Expects presenceMutex_ held.
  auto away = [&](const std::string& id) {
    auto presence = presence_.find(id);
    return presence == presence_.end() ||
           (presence->second.connections == 0 && presence->second.lastSeenNs <= seenBefore);
  };
  // First the records of ids away long enough with nothing waiting, read
  // without holding connections back (Connected runs on the I/O thread).
  std::unordered_map<std::string, bool> forgettable;         // by id
  std::vector<std::pair<std::string, std::string>> records;  // key, id
  {
    const std::string start(kSubscriptionsStart);
    const std::string separator = getSubscriptionKeySeparator(name_);
    std::unique_ptr<leveldb::Iterator> it(store_->NewIterator(leveldb::ReadOptions()));
    for (it->Seek(start); it->Valid() && it->key().starts_with(start); it->Next()) {
      std::string_view key(it->key().data(), it->key().size());
      std::string_view value(it->value().data(), it->value().size());
      // Records that do not name their id are left alone.
      if (value.empty() || !key.ends_with(separator + std::string(value))) continue;
      const std::string id(value);
      auto [decided, fresh] = forgettable.try_emplace(id, false);
      if (fresh) {
        bool isAway = false;
        {
          std::lock_guard lock(presenceMutex_);
          isAway = away(id);
        }
        if (isAway) {
          auto [head, peekErr] = pq_->Peek(id);
          decided->second =
              peekErr == prefixqueue::ErrEmpty || peekErr == prefixqueue::ErrOutOfBounds;
        }
      }
      if (decided->second) records.emplace_back(std::string(key), id);
    }
    leveldb::Status status = it->status();
    if (!status.ok()) return FormatError("error unsubscribing: {}", StatusError(status).text());
  }
  if (records.empty()) return {};
  // Then, for one batch, connections wait: an id that connects meanwhile is
  // marked before it subscribes (see Connected), so its new records are
  // written after these deletions, never deleted by them.
  std::lock_guard lock(presenceMutex_);
  leveldb::WriteBatch batch;
  std::unordered_set<std::string> forgotten;
  size_t removed = 0;
  for (const auto& [key, id] : records) {
    if (!away(id)) continue;
    batch.Delete(key);
    forgotten.insert(id);
    ++removed;
  }
  if (removed == 0) return {};
  leveldb::Status status = store_->Write(leveldb::WriteOptions(), &batch);
  if (!status.ok()) return FormatError("error unsubscribing: {}", StatusError(status).text());
  for (const std::string& id : forgotten) presence_.erase(id);
  forgottenIds_ += forgotten.size();
  Logf("{} subscription(s) of ids with no connection for {}s and no message waiting were removed",
       removed, std::chrono::duration_cast<std::chrono::seconds>(forgetAfter_).count());
  return {};
}

Error Queue::Subscribe(const std::string& subscriberId,
                       const std::vector<std::string>& messageTypes) {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return kErrNotOpen;
  // Such an id could never take a message key (see the prefix queue).
  if (!prefixqueue::IsValidPrefix(subscriberId)) {
    return FormatError("error subscribing: {}", prefixqueue::ErrInvalidPrefix.text());
  }
  const std::vector<std::string>& types = messageTypes.empty() ? messageTypes_ : messageTypes;
  for (const std::string& type : types) {
    // The id is kept as the value too: see SubscriberIdOfRecord.
    leveldb::Status status = store_->Put(leveldb::WriteOptions(),
                                         SubscriptionKey(name_, type, subscriberId), subscriberId);
    if (!status.ok()) return FormatError("error subscribing: {}", StatusError(status).text());
  }
  return {};
}

Error Queue::Unsubscribe(const std::string& subscriberId,
                         const std::vector<std::string>& messageTypes) {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return kErrNotOpen;
  for (const std::string& type : messageTypes) {
    leveldb::Status status =
        store_->Delete(leveldb::WriteOptions(), SubscriptionKey(name_, type, subscriberId));
    if (!status.ok()) return FormatError("error unsubscribing: {}", StatusError(status).text());
  }
  return {};
}

Error Queue::Clear() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (IsOpen()) return kErrStillOpen;
  return clear();
}

Error Queue::clear() {
  auto [messageStore, err] = getMessageStorePath(name_);
  if (err) return err;
  if (Error removeErr = RemoveTree(messageStore)) return removeErr;
  auto [prefixQueue, pqErr] = getPrefixQueuePath(name_);
  if (pqErr) return pqErr;
  return RemoveTree(prefixQueue);
}

void Queue::SetEnqueueListener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(listenerMutex_);
  enqueueListener_ = std::move(listener);
}

Error Queue::Check() {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return kErrNotOpen;
  // A key no message or subscription has: the read goes through the
  // store's memtable and table index and finds nothing.
  std::string value;
  leveldb::Status status = store_->Get(leveldb::ReadOptions(), "health", &value);
  if (!status.ok() && !status.IsNotFound()) return StatusError(status);
  return {};
}

uint64_t Queue::WaitingKeys() {
  std::shared_lock state(stateMutex_);
  // The prefix queue keeps the total, so this reads no table.
  return IsOpen() ? pq_->Length() : 0;
}

}  // namespace quivane
