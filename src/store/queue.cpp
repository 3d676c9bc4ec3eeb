// The message queue's operations. LevelDB handles are safe for concurrent
// use and the prefix queue guards itself, so the queue's own locks only
// order Open/Close against the others and keep save times unique.
#include "store/queue.h"

#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <cstdlib>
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
#include "base/log_text.h"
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

// The message store, with `infoLog` (made for its folder) as LevelDB's
// info log.
Result<std::unique_ptr<leveldb::DB>> connectToMessageStore(
    const std::string& name, std::unique_ptr<prefixqueue::DamageLog>& infoLog) {
  auto [path, err] = getMessageStorePath(name);
  if (err) return {nullptr, err};
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return {nullptr, FormatError("mkdir {}: {}", path, ec.message())};
  infoLog = std::make_unique<prefixqueue::DamageLog>(path);
  leveldb::Options options;
  options.create_if_missing = true;
  options.info_log = infoLog.get();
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

// Bytes of a store's log files: what its recovery writes into a table.
uint64_t LogBytes(const std::string& dir) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".log") continue;
    std::error_code sizeErr;
    const uintmax_t size = it->file_size(sizeErr);
    if (!sizeErr) bytes += size;
  }
  return bytes;
}

// Room a reopening needs beyond twice what its recovery writes: the new
// manifests and logs, and the first writes after it.
constexpr uint64_t kReopenSlack = 1 << 20;

// LevelDB's estimate of the memory of a database (its write buffers, what
// a recovery writes into a table, and its block cache).
uint64_t MemoryBytes(leveldb::DB& db) {
  std::string value;
  if (!db.GetProperty("leveldb.approximate-memory-usage", &value)) return 0;
  return std::strtoull(value.c_str(), nullptr, 10);
}

// The probe write's key: a deletion of a key no message or subscription
// has, so it leaves nothing behind.
constexpr std::string_view kProbeKey = "health";

// A vacuum that keeps failing (a read error) writes a line at most this
// often.
constexpr std::chrono::seconds kVacuumLineEvery{60};

// Why a Reopen opened the stores, for the log line of their damage.
constexpr const char* kReopened = "reopened after failed writes";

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
  if (IsOpen() || cleanupTask_) Close();
}

Error Queue::Open() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (IsOpen()) return kErrAlreadyOpen;
  // makeCleanupTask first: an interval the timer cannot work with is refused
  // before anything is opened.
  auto [task, taskErr] = Task::Make(cleanupInterval_, [this] { VacuumAndTell(); });
  if (taskErr) return FormatError("invalid cleanup interval: {}", taskErr.text());

  openedAtNs_ = clock_();
  if (Error err = openStores("at start", false)) return err;
  cleanupTask_ = std::move(task);
  cleanupTask_->Start();
  return {};
}

Error Queue::openStores(const char* when, bool holdingState) {
  std::unique_ptr<prefixqueue::DamageLog> storeLog;
  prefixqueue::DamageLog::Damage storeDamage;
  {
    auto [store, storeErr] = connectToMessageStore(name_, storeLog);
    if (storeErr) return storeErr;
    storeDamage = storeLog->Take();
    // On failure the message store closes again with `store`, so a later
    // Open can take the directory.
    auto [pq, pqErr] = connectToPrefixQueue(name_);
    if (pqErr) return pqErr;
    std::unique_lock state(stateMutex_, std::defer_lock);
    if (!holdingState) state.lock();
    storeLog_ = std::move(storeLog);
    store_ = std::move(store);
    pq_ = std::move(pq);
    isOpen_ = true;
  }
  {
    std::lock_guard lock(faultMutex_);
    storeFault_ = prefixqueue::WriteFault();
  }
  if (!holdingState) ReportDamage(storeDamage, when);
  pendingDamage_ = storeDamage;
  return {};
}

void Queue::ReportDamage(const prefixqueue::DamageLog::Damage& storeDamage, const char* when) {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return;
  auto [storePath, storePathErr] = getMessageStorePath(name_);
  auto [queuePath, queuePathErr] = getPrefixQueuePath(name_);
  auto dropped = [](const prefixqueue::DamageLog::Damage& damage) {
    if (damage.drops == 0) return fmt::format("LevelDB reported damage ({})", damage.firstReason);
    return fmt::format("LevelDB dropped {} byte(s) of its log ({})", damage.droppedBytes,
                       damage.firstReason);
  };
  auto readFailed = [](const Error& err) {
    return err ? fmt::format(" (counted until a read failed: {})", err.text()) : std::string();
  };
  // After failed writes, the log of a store ends with the torn record of the
  // write that failed, which LevelDB drops: expected, and nothing is lost
  // with it. Only what is missing is worth a line then.
  const bool reopened = when == kReopened;
  if (storeDamage.any()) {
    // Keys whose message is gone though it had not expired: lost with the
    // log records LevelDB could not read.
    std::optional<std::string> lastStale = LastStaleKey(clock_(), timeToLiveInSeconds_);
    uint64_t lost = 0;
    std::unordered_set<std::string> ids;
    Error walkErr = pq_->ForEachItem([&](std::string_view prefix, std::string_view key) {
      if (lastStale && key >= kFirstMessageKey && key < *lastStale) return;  // expired
      std::string data;
      if (!store_->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &data)
               .IsNotFound()) {
        return;
      }
      ++lost;
      ids.emplace(prefix);
    });
    if (!reopened || lost > 0 || walkErr) {
      Logf(
          "store: the store {} was damaged ({}): {}; {} message(s) waiting for {} subscriber "
          "id(s) are lost{}",
          OwnText(storePath), OwnText(when), OwnText(dropped(storeDamage)), lost, ids.size(),
          OwnText(readFailed(walkErr)));
    }
  }
  const prefixqueue::Recovery& recovery = pq_->recovery();
  if (recovery.damagedStates > 0) {
    Logf(
        "store: the store {} holds {} subscriber id queue record(s) that cannot be read; those "
        "ids receive nothing from their queues",
        OwnText(queuePath), recovery.damagedStates);
  }
  if (recovery.damage.any() || recovery.storedTotal != recovery.countedTotal) {
    auto [missing, missingErr] = pq_->CountMissing();
    if (!reopened || missing.items > 0 || missingErr ||
        recovery.storedTotal != recovery.countedTotal) {
      Logf(
          "store: the store {} was damaged ({}): {}; {} message(s) waiting for {} subscriber "
          "id(s) are lost (more, uncounted, if the records of whole stores were dropped); its "
          "total count said {} and is {}{}",
          OwnText(queuePath), OwnText(when),
          OwnText(recovery.damage.any() ? dropped(recovery.damage)
                                        : std::string("its total count disagreed")),
          missing.items, missing.prefixes, recovery.storedTotal, recovery.countedTotal,
          OwnText(readFailed(missingErr)));
    }
  }
}

Error Queue::Reopen() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (!IsOpen() && !cleanupTask_) return kErrNotOpen;
  Error err;
  {
    // Every other operation waits meanwhile, rather than fail for a store
    // closed for a moment.
    std::unique_lock state(stateMutex_);
    if (pq_) pq_->Close();
    pq_.reset();
    store_.reset();
    storeLog_.reset();
    isOpen_ = false;
    err = openStores(kReopened, true);
  }
  if (err) {
    NoteOpenFailure(err);
    return err;
  }
  ReportDamage(pendingDamage_, kReopened);
  return {};
}

prefixqueue::WriteFault Queue::WriteFault() const {
  std::shared_lock state(stateMutex_);
  return faultLocked();
}

prefixqueue::WriteFault Queue::faultLocked() const {
  {
    std::lock_guard lock(faultMutex_);
    if (storeFault_) return storeFault_;
  }
  if (pq_) return pq_->writeFault();
  return {};
}

void Queue::SetWriteFaultListener(std::function<void(const prefixqueue::WriteFault&)> listener) {
  std::lock_guard lock(listenerMutex_);
  faultListener_ = std::move(listener);
}

void Queue::TellFaultListener(const prefixqueue::WriteFault& fault) {
  std::function<void(const prefixqueue::WriteFault&)> listener;
  {
    std::lock_guard lock(listenerMutex_);
    listener = faultListener_;
  }
  if (listener) listener(fault);
}

void Queue::NoteWriteFailure() {
  if (prefixqueue::WriteFault fault = faultLocked()) TellFaultListener(fault);
}

void Queue::NoteOpenFailure(const Error& err) {
  // An opening fails for the reasons a write does (no room for its
  // recovery, a failing device): it may pass; a Reopen tries again.
  TellFaultListener(prefixqueue::WriteFault{err, true});
}

Error Queue::CommitToStore(leveldb::WriteBatch& batch) {
  {
    std::lock_guard lock(faultMutex_);
    if (!storeFault_) {
      leveldb::Status status = store_->Write(leveldb::WriteOptions(), &batch);
      if (status.ok()) return {};
      storeFault_ = prefixqueue::FaultOf(status);
    }
  }
  NoteWriteFailure();
  std::lock_guard lock(faultMutex_);
  return storeFault_.err;
}

Queue::Room Queue::RoomToReopen() {
  auto [storePath, storeErr] = getMessageStorePath(name_);
  auto [queuePath, queueErr] = getPrefixQueuePath(name_);
  if (storeErr || queueErr) return {};
  std::error_code ec;
  const fs::space_info space = fs::space(storePath, ec);
  if (ec) return {};
  // A recovery writes the records of the logs that it can read into
  // tables: no more than the logs hold (which may end with a large torn
  // record, dropped), and no more than the write buffers hold now.
  uint64_t storeMemory = std::numeric_limits<uint64_t>::max();
  uint64_t queueMemory = std::numeric_limits<uint64_t>::max();
  {
    std::shared_lock state(stateMutex_);
    if (IsOpen()) {
      storeMemory = MemoryBytes(*store_);
      queueMemory = pq_->MemoryBytes();
    }
  }
  Room room;
  room.available = space.available;
  room.needed = 2 * (std::min(LogBytes(storePath), storeMemory) +
                     std::min(LogBytes(queuePath), queueMemory)) +
                kReopenSlack;
  return room;
}

uint64_t Queue::FileSystemCapacity() {
  auto [storePath, err] = getMessageStorePath(name_);
  if (err) return 0;
  std::error_code ec;
  const fs::space_info space = fs::space(storePath, ec);
  return ec ? 0 : space.capacity;
}

Error Queue::ProbeWrites() {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return kErrNotOpen;
  leveldb::WriteBatch batch;
  batch.Delete(leveldb::Slice(kProbeKey.data(), kProbeKey.size()));
  if (Error err = CommitToStore(batch)) return err;
  if (Error err = pq_->ProbeWrite()) {
    NoteWriteFailure();
    return err;
  }
  return {};
}

Error Queue::Close() {
  std::lock_guard lifecycle(lifecycleMutex_);
  // (A Reopen that failed left the stores closed: the task still goes.)
  if (!IsOpen() && !cleanupTask_) return kErrNotOpen;
  if (!IsOpen()) {
    cleanupTask_->Stop();
    cleanupTask_.reset();
    return {};
  }
  // Stop returns only after a running Vacuum has returned.
  cleanupTask_->Stop();
  cleanupTask_.reset();

  std::unique_lock state(stateMutex_);
  if (Error err = pq_->Close()) return err;
  pq_.reset();
  store_.reset();  // LevelDB's close cannot fail
  storeLog_.reset();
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
  leveldb::WriteBatch batch;
  batch.Put(key, leveldb::Slice(data.data(), data.size()));
  if (Error err = CommitToStore(batch)) {
    return {{}, FormatError("error saving data to message store: {}", err.text())};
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
            FormatError("error retreiving subscriptions for {}: {}", ClientValue(messageType),
                        StatusError(status).text())};
  }
  return {std::move(ids), {}};
}

Error Queue::Enqueue(std::string_view messageType, std::string_view data) {
  ToStore message{messageType, data};
  return std::move(EnqueueBatch(std::span<const ToStore>(&message, 1)).front());
}

std::vector<Error> Queue::EnqueueBatch(std::span<const ToStore> messages) {
  Group group(std::vector<ToStore>(messages.begin(), messages.end()));
  if (prefixqueue::WriteFault fault = EnqueueGroup(group)) {
    for (size_t i = 0; i < group.messages.size(); ++i) {
      if (fault.err == kErrNotOpen) {
        group.errors[i] = kErrNotOpen;
      } else if (!group.saved) {
        group.errors[i] = FormatError("error saving data to message store: {}", fault.err.text());
      } else {
        group.errors[i] = FormatError("error loading data to {} Queue: {}",
                                      ClientValue(group.messages[i].messageType), fault.err.text());
      }
    }
  }
  return std::move(group.errors);
}

prefixqueue::WriteFault Queue::EnqueueGroup(Group& group) {
  const std::vector<ToStore>& messages = group.messages;
  // Per message, the ids of its type (looked up once per type and attempt;
  // shared by the messages of that type).
  std::vector<const std::vector<std::string>*> idsOf(messages.size(), nullptr);
  std::vector<std::pair<std::string_view, std::vector<std::string>>> idsByType;
  std::vector<prefixqueue::FanOut> fanOuts;
  std::vector<size_t> fanOutMessage;
  std::vector<prefixqueue::EnqueueEachResult> added;
  {
    std::shared_lock state(stateMutex_);
    // (A Reopen that failed left the stores closed: one may yet succeed.)
    if (!IsOpen()) return {kErrNotOpen, true};
    if (group.keys.empty()) {
      group.keys.reserve(messages.size());
      for (const ToStore& message : messages) {
        group.keys.push_back(MessageKey(nextSaveTime(), message.messageType));
      }
    }
    if (!group.saved) {
      // saveDataToStore for every message: one batch, so one write.
      leveldb::WriteBatch batch;
      for (size_t i = 0; i < messages.size(); ++i) {
        batch.Put(group.keys[i], leveldb::Slice(messages[i].data.data(), messages[i].data.size()));
      }
      if (CommitToStore(batch)) return faultLocked();
      group.saved = true;
    }
    idsByType.reserve(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      const std::string_view type = messages[i].messageType;
      auto known = std::find_if(idsByType.begin(), idsByType.end(),
                                [&](const auto& entry) { return entry.first == type; });
      if (known == idsByType.end()) {
        auto found = getSubscriberIdsForMessageType(type);
        if (found.err) {
          group.errors[i] = found.err;
          continue;
        }
        idsByType.emplace_back(type, std::move(found.value));
        known = idsByType.end() - 1;
      }
      idsOf[i] = &known->second;
      // addDataToSubscriberQueues: one batch for all ids and messages; the
      // keys still reach each id's queue in enqueue order.
      fanOuts.push_back({idsOf[i], group.keys[i]});
      fanOutMessage.push_back(i);
    }
    added = pq_->EnqueueEachBatch(fanOuts);
    // A failed batch fails every fan-out with the fault; nothing of it is
    // in the queues, and it goes again whole.
    if (prefixqueue::WriteFault fault = pq_->writeFault()) {
      for (const prefixqueue::EnqueueEachResult& result : added) {
        if (result.err == fault.err) {
          NoteWriteFailure();
          for (size_t i : fanOutMessage) group.errors[i] = Error();
          return fault;
        }
      }
    }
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
      group.errors[i] = FormatError("error loading data to {} Queue: {}",
                                    ClientValue(messages[i].messageType), added[f].err.text());
    }
  }
  group.done = true;
  return {};
}

Result<Queue::Pending> Queue::Peek(const std::string& subscriberId) {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return {{}, kErrNotOpen};
  auto [item, peekErr] = pq_->Peek(subscriberId);
  if (peekErr) {
    return {{},
            FormatError("error retrieving next message id for subscriber {}: {}",
                        ClientValue(subscriberId), peekErr.text())};
  }
  std::string data;
  leveldb::Status status = store_->Get(leveldb::ReadOptions(), item.Value, &data);
  if (status.IsNotFound()) {
    // Vacuumed: the key leads nowhere, so it leaves the queue.
    auto [removed, removeErr] = pq_->Dequeue(subscriberId);
    if (removeErr) {
      NoteWriteFailure();
      return {{},
              FormatError("error retrieving next message id for subscriber {}: {}",
                          ClientValue(subscriberId), removeErr.text())};
    }
    return {{}, ErrStaleMessage};
  }
  if (!status.ok()) {
    // "susbcriber" is misspelled on purpose: log searches match the exact text.
    return {{},
            FormatError("error retrieving message of id: {} for susbcriber: {}: {}",
                        ClientValue(item.Value), ClientValue(subscriberId),
                        StatusError(status).text())};
  }
  return {{item.ID, MakeMessage(std::move(data))}, {}};
}

Error Queue::Acknowledge(const std::string& subscriberId, uint64_t itemId) {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return kErrNotOpen;
  auto [removed, err] = pq_->Dequeue(subscriberId);
  if (err) {
    NoteWriteFailure();
    return FormatError("error removing delivered message id for subscriber {}: {}",
                       ClientValue(subscriberId), err.text());
  }
  if (removed.ID != itemId) {
    // Cannot happen while the deliveries of an id take turns; reported
    // rather than passed over.
    return FormatError(
        "error removing delivered message id for subscriber {}: "
        "removed item {} instead of {}",
        ClientValue(subscriberId), removed.ID, itemId);
  }
  return {};
}

Result<Queue::Run> Queue::PeekRun(const std::string& subscriberId, size_t maxMessages,
                                  uint64_t after, bool* nothingWaits) {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return {{}, kErrNotOpen};
  auto [peeked, peekErr] = pq_->PeekRun(subscriberId, maxMessages, after);
  if (nothingWaits) {
    *nothingWaits = peekErr == prefixqueue::ErrEmpty || peekErr == prefixqueue::ErrOutOfBounds;
  }
  if (peekErr) {
    return {{},
            FormatError("error retrieving next message id for subscriber {}: {}",
                        ClientValue(subscriberId), peekErr.text())};
  }
  Run run;
  run.messages.reserve(peeked.items.size());
  run.firstItemId = peeked.firstId;
  for (prefixqueue::Item& item : peeked.items) {
    std::string data;
    leveldb::Status status = store_->Get(leveldb::ReadOptions(), item.Value, &data);
    if (status.IsNotFound()) {
      run.lastItemId = item.ID;  // vacuumed (or lost): skipped with the run
      continue;
    }
    if (!status.ok()) {
      // The run ends before the key that cannot be read; alone, it fails.
      if (run.lastItemId != 0) return {std::move(run), {}};
      // "susbcriber" is misspelled on purpose: log searches match the exact text.
      return {{},
              FormatError("error retrieving message of id: {} for susbcriber: {}: {}",
                          ClientValue(item.Value), ClientValue(subscriberId),
                          StatusError(status).text())};
    }
    run.messages.push_back({item.ID, MakeMessage(std::move(data))});
    run.lastItemId = item.ID;
  }
  // Keys the prefix queue lost past the last one read go with the run.
  run.lastItemId = std::max(run.lastItemId, peeked.lastId);
  return {std::move(run), {}};
}

Error Queue::AcknowledgeThrough(const std::string& subscriberId, uint64_t itemId) {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return kErrNotOpen;
  auto [removed, err] = pq_->DequeueThrough(subscriberId, itemId);
  if (err) {
    NoteWriteFailure();
    return FormatError("error removing delivered message id for subscriber {}: {}",
                       ClientValue(subscriberId), err.text());
  }
  return {};
}

void Queue::VacuumAndTell() {
  Error err = Vacuum();
  // A write fault has its own lines (the listener's); a read that failed
  // would otherwise go unseen while expired messages pile up.
  if (!err || WriteFault()) return;
  const auto now = std::chrono::steady_clock::now();
  ++vacuumFailures_;
  if (vacuumFailures_ > 1 && now - lastVacuumLine_ < kVacuumLineEvery) return;
  Logf("store: deleting expired messages failed: {} ({} failure(s) since the last line)", err,
       vacuumFailures_);
  lastVacuumLine_ = now;
  vacuumFailures_ = 0;
}

Error Queue::Vacuum() {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return kErrNotOpen;
  // Its writes would be refused: the next vacuum after a Reopen does them.
  if (prefixqueue::WriteFault fault = faultLocked()) return fault.err;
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
    if (Error err = CommitToStore(batch)) return err;
  }
  // The keys of those messages can only be skipped: an id that stays away
  // would otherwise keep them for ever.
  const std::string& bound = *lastStaleKey;
  auto isExpired = [&bound](std::string_view key) {
    return key >= kFirstMessageKey && key < bound;
  };
  auto [trimmed, trimErr] = pq_->TrimHeads(isExpired, kTrimBatch);
  if (trimErr) NoteWriteFailure();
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
  if (Error err = CommitToStore(batch)) return FormatError("error unsubscribing: {}", err.text());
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
    const std::string key = SubscriptionKey(name_, type, subscriberId);
    // A record already there is not written again: an id that comes back
    // is served while the store takes no writes (a full disk).
    std::string value;
    if (store_->Get(leveldb::ReadOptions(), key, &value).ok() && value == subscriberId) continue;
    // The id is kept as the value too: see SubscriberIdOfRecord.
    leveldb::WriteBatch batch;
    batch.Put(key, subscriberId);
    if (Error err = CommitToStore(batch)) return FormatError("error subscribing: {}", err.text());
  }
  return {};
}

Error Queue::Unsubscribe(const std::string& subscriberId,
                         const std::vector<std::string>& messageTypes) {
  std::shared_lock state(stateMutex_);
  if (!IsOpen()) return kErrNotOpen;
  for (const std::string& type : messageTypes) {
    leveldb::WriteBatch batch;
    batch.Delete(SubscriptionKey(name_, type, subscriberId));
    if (Error err = CommitToStore(batch)) return FormatError("error unsubscribing: {}", err.text());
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
