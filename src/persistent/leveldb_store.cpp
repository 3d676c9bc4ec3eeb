// Persistent mode on LevelDB: the queue's steps for the persistent engine,
// each on the blocking pool, and the group writes on the store's own thread.
// Failed writes are met here: the store's thread is where a group waits for
// the store to take writes again and where the store is opened again.
#include "persistent/leveldb_store.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "base/blocking_pool.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/spawn.h"

namespace quivane::pubsub {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The recovery looks again after these waits, doubling: soon after a
// moment's failure, and at least twice a second while the disk stays full,
// so delivery comes back well within a second or two of space returning.
// A look costs a statvfs and a listing of two folders until there is room.
constexpr std::chrono::milliseconds kRecoveryFirst{50};
constexpr std::chrono::milliseconds kRecoveryMax{500};
// A failing store writes a line at once, then at most this often while it
// goes on failing (with the count), so a full disk cannot fill the log.
constexpr std::chrono::seconds kFaultLineEvery{10};
// A connection whose id cannot be subscribed now asks again after these
// waits, doubling.
constexpr std::chrono::milliseconds kSubscribeRetryFirst{50};
constexpr std::chrono::milliseconds kSubscribeRetryMax{1000};

// The two stored copies of every event, as the store takes them.
std::vector<Queue::ToStore> StoredCopies(const std::vector<Event>& events) {
  std::vector<Queue::ToStore> copies;
  copies.reserve(2 * events.size());
  for (const Event& event : events) {
    copies.push_back({kAllType, *event.data});
    copies.push_back({event.type, *event.data});
  }
  return copies;
}

double ElapsedSeconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

std::shared_ptr<Persistence> MakeLevelDBPersistence(asio::any_io_executor executor,
                                                    EngineOptions engine, PersistentOptions options,
                                                    Metrics* metrics) {
  engine.maxStoreGroup = 0;
  // A group is written in moments: publishers read on meanwhile. (While
  // the store refuses writes, the group under way is at most what waited
  // when it began, and what waits behind it holds the dispatcher at the
  // limits.)
  engine.countGroupInFlight = false;
  engine.metrics = metrics;
  auto store = std::make_shared<LevelDBStore>(executor, std::move(options), metrics);
  return std::make_shared<PersistentEngine>(std::move(executor), std::move(engine),
                                            std::move(store));
}

LevelDBStore::LevelDBStore(asio::any_io_executor executor, PersistentOptions options,
                           Metrics* metrics)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      metrics_(metrics),
      writesBack_(executor_, asio::steady_timer::time_point::max()),
      recoveryPause_(executor_) {}

asio::awaitable<void> LevelDBStore::Open() {
  QueueOptions queueOptions{std::make_shared<TTLInSecondsQueueOption>(options_.ttlSeconds),
                            std::make_shared<CleanupIntervalQueueOption>(options_.cleanupInterval),
                            std::make_shared<ForgetIdsAfterQueueOption>(options_.forgetIdsAfter)};
  std::vector<std::string> defaultMsgTypes{kAllType};
  auto [queue, err] = NewQueue(options_.queueName, std::move(defaultMsgTypes), queueOptions);
  if (err) LogFatal("{}", err);
  // (Lambdas go into named locals before a co_await: GCC 12 destroys a
  // lambda temporary of a co_await expression twice.)
  struct Opened {
    Error err;
    uint64_t capacity = 0;
  };
  auto open = [queue = queue] { return Opened{queue->Open(), queue->FileSystemCapacity()}; };
  auto [openErr, capacity] = co_await RunBlocking(std::move(open));
  capacity_ = capacity;
  if (openErr) {
    // Serving on with a queue that refuses everything would fail every
    // subscriber in silence.
    LogFatal("error opening message queue: {}", openErr);
  }
  std::weak_ptr<LevelDBStore> weak = weak_from_this();
  queue->SetEnqueueListener([weak, executor = executor_](const std::string& id) {
    asio::post(executor, [weak, id] {
      if (auto store = weak.lock()) store->wakeups().Wake(id);
    });
  });
  // Told on the thread of the write, which is done with it before its
  // result is posted: the fault is known here by the time the result is.
  queue->SetWriteFaultListener([weak, executor = executor_](const prefixqueue::WriteFault& fault) {
    asio::post(executor, [weak, fault] {
      if (auto store = weak.lock()) store->ReportFault(fault);
    });
  });
  queue_ = queue;
}

void LevelDBStore::ReportFault(const prefixqueue::WriteFault& fault) {
  if (stopped_) return;
  if (metrics_) metrics_->storeFailedWrites.Increment();
  const auto now = Clock::now();
  faults_.reason = fault.err;
  faults_.canPass = fault.canPass;
  if (!faults_.failing) {
    faults_.failing = true;
    faults_.since = now;
    faults_.lastLine = now;
    faults_.failed = 1;
    faults_.sinceLine = 0;
    if (fault.canPass) {
      Logf(
          "store: a write to the store failed: {}; publishers wait (within the waiting limits) "
          "and deliveries go on from what it holds until it takes writes again",
          fault.err);
    } else {
      Logf(
          "store: a write to the store failed: {}; what it refuses so is not stored (counted "
          "in the log), and it is opened again to clear the failure",
          fault.err);
    }
    if (!faults_.recovering) SpawnLogged(executor_, RecoverWrites(), "store recovery");
    return;
  }
  ++faults_.failed;
  ++faults_.sinceLine;
  if (now - faults_.lastLine < kFaultLineEvery) return;
  Logf("store: writes still fail since {:.0f}s: {} more failed write(s) in {:.0f}s: {}",
       ElapsedSeconds(faults_.since), faults_.sinceLine, ElapsedSeconds(faults_.lastLine),
       fault.err);
  faults_.lastLine = now;
  faults_.sinceLine = 0;
}

void LevelDBStore::WritesBack() {
  Logf("store: writes succeed again after {:.1f}s and {} failed write(s)",
       ElapsedSeconds(faults_.since), faults_.failed);
  faults_.failing = false;
  faults_.reason = Error();
  writesBack_.cancel();
  for (asio::steady_timer* waiter : subscribeWaiters_) waiter->cancel();
  // Deliveries that slept on an empty (or unreadable) queue look again.
  wakeups_.WakeAll();
}

asio::awaitable<void> LevelDBStore::WaitForWrites() {
  while (faults_.failing && faults_.canPass && !stopped_) {
    co_await writesBack_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> LevelDBStore::RecoverWrites() {
  auto self = shared_from_this();
  faults_.recovering = true;
  std::chrono::milliseconds wait = kRecoveryFirst;
  bool roomLogged = false;
  while (faults_.failing && !stopped_) {
    recoveryPause_.expires_after(wait);
    co_await recoveryPause_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    wait = std::min(wait * 2, kRecoveryMax);
    struct Recovered {
      bool needsRoom = false;
      Queue::Room room;
      Error err;
      // Removals written (or that can never be: logged).
      std::vector<std::pair<std::string, uint64_t>> acknowledged;
      std::vector<std::pair<std::string, Error>> refused;
    };
    std::vector<std::pair<std::string, uint64_t>> removals(deliveredThrough_.begin(),
                                                           deliveredThrough_.end());
    auto recover = [queue = queue_, removals = std::move(removals)] {
      Recovered result;
      if (queue->WriteFault() || !queue->IsOpen()) {
        // An opening without room fails and leaves nothing to read from:
        // the store stays as it is (readable) until there is.
        result.room = queue->RoomToReopen();
        if (!result.room.enough()) {
          result.needsRoom = true;
          return result;
        }
        if ((result.err = queue->Reopen())) return result;
      }
      if ((result.err = queue->ProbeWrites())) return result;
      for (const auto& [id, through] : removals) {
        if (Error err = queue->AcknowledgeThrough(id, through)) {
          if (queue->WriteFault()) {
            result.err = err;
            return result;
          }
          result.refused.emplace_back(id, err);
        }
        result.acknowledged.emplace_back(id, through);
      }
      return result;
    };
    Recovered recovered = co_await RunBlockingOn(storeLane_, std::move(recover));
    if (stopped_) break;
    for (const auto& [id, through] : recovered.acknowledged) {
      auto pending = deliveredThrough_.find(id);
      if (pending != deliveredThrough_.end() && pending->second <= through) {
        deliveredThrough_.erase(pending);
      }
    }
    for (const auto& [id, err] : recovered.refused) ReportOtherFailure("removal", err);
    if (recovered.needsRoom) {
      if (!roomLogged) {
        Logf(
            "store: the store is opened again once its file system has room: {} byte(s) free, "
            "{} needed",
            recovered.room.available, recovered.room.needed);
        roomLogged = true;
      }
      continue;
    }
    // A failed step was reported as a fault (and counted) by the queue.
    if (recovered.err) continue;
    WritesBack();
  }
  faults_.recovering = false;
}

void LevelDBStore::ReportOtherFailure(const char* what, const Error& err) {
  const auto now = Clock::now();
  ++otherSinceLine_;
  if (otherSinceLine_ > 1 && now - otherLine_ < kFaultLineEvery) return;
  Logf("store: a {} of the store failed: {} ({} such failure(s) since the last line)",
       OwnText(what), err, otherSinceLine_);
  otherLine_ = now;
  otherSinceLine_ = 0;
}

asio::awaitable<GroupOutcome> LevelDBStore::StoreGroup(std::vector<Event>& group, bool& inStorage) {
  auto self = shared_from_this();
  GroupOutcome outcome;
  // The events of the group that go to the store, and their two copies
  // each. A message whose two copies are more than the whole file system
  // could never be stored: it goes at once (an attempt would fill the disk
  // with the torn record of its write).
  std::vector<size_t> kept;
  kept.reserve(group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    if (capacity_ == 0 || 2 * group[i].data->size() < capacity_) kept.push_back(i);
  }
  if (kept.size() < group.size()) {
    outcome.failed = group.size() - kept.size();
    Logf(
        "store: {} message(s) were not stored: each is larger than half of the store's file "
        "system ({} bytes), which keeps two copies",
        outcome.failed, capacity_);
  }
  std::vector<Queue::ToStore> copies;
  copies.reserve(2 * kept.size());
  for (size_t i : kept) {
    copies.push_back({kAllType, *group[i].data});
    copies.push_back({group[i].type, *group[i].data});
  }
  auto stored = std::make_shared<Queue::Group>(std::move(copies));
  for (;;) {
    if (stopped_) {
      // Close writes it, if the store takes it by then.
      for (size_t i : kept) givenUp_.push_back(group[i]);
      outcome.givenUp = true;
      co_return outcome;
    }
    if (faults_.failing && faults_.canPass) {
      co_await WaitForWrites();
      continue;
    }
    auto store = [queue = queue_, stored] { return queue->EnqueueGroup(*stored); };
    prefixqueue::WriteFault fault = co_await RunBlockingOn(storeLane_, std::move(store));
    if (!fault) break;
    if (!fault.canPass) {
      Logf("store: {} message(s) were not stored: {}", kept.size(), fault.err);
      outcome.failed += kept.size();
      outcome.stored = group.size() - outcome.failed;
      inStorage = true;
      co_return outcome;
    }
    // The fault was reported before the attempt's result came back; should
    // it not have been (a refused write that met no fault), pause a little.
    if (!faults_.failing) {
      recoveryPause_.expires_after(kRecoveryFirst);
      co_await recoveryPause_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  inStorage = true;
  // Copies that reached some ids but not all, for good (an id whose queue
  // cannot be read, a lookup of the subscriptions that failed).
  size_t partial = 0;
  Error firstPartial;
  for (size_t k = 0; k < kept.size(); ++k) {
    const Error& all = stored->errors[2 * k];
    const Error& own = stored->errors[2 * k + 1];
    if (!all && !own) continue;
    ++partial;
    if (!firstPartial) firstPartial = all ? all : own;
  }
  if (partial > 0) {
    Logf("store: {} message(s) were stored but did not reach every subscriber id: {}", partial,
         firstPartial);
  }
  outcome.failed += partial;
  outcome.stored = group.size() - outcome.failed;
  co_return outcome;
}

asio::awaitable<PersistentStore::Joined> LevelDBStore::Join(const std::string& id,
                                                            const std::string& type,
                                                            StopSignal& stop) {
  auto self = shared_from_this();
  // Marked before it subscribes: see Queue::Connected.
  queue_->Connected(id);
  asio::steady_timer retry(executor_);
  bool told = false;
  for (std::chrono::milliseconds wait = kSubscribeRetryFirst;;
       wait = std::min(wait * 2, kSubscribeRetryMax)) {
    struct Subscribed {
      Error err;
      bool canPass = false;
    };
    auto subscribe = [queue = queue_, id, type] {
      Subscribed result{queue->Subscribe(id, {type})};
      if (result.err) result.canPass = !queue->IsOpen() || queue->WriteFault().canPass;
      return result;
    };
    Subscribed subscribed = co_await RunBlocking(std::move(subscribe));
    if (!subscribed.err) break;
    if (!subscribed.canPass || stop.IsSet() || stopped_) {
      co_return Joined{subscribed.err, std::string(), told};
    }
    if (!told) {
      // "susbcribing" is misspelled on purpose: log searches match the exact text.
      Logf(
          "error susbcribing '{}' for messageType '{}': {}; tried again while the connection "
          "lasts",
          ClientValue(id), ClientValue(type), subscribed.err);
      told = true;
    }
    // Woken early once writes succeed again.
    retry.expires_after(wait);
    subscribeWaiters_.push_back(&retry);
    co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(subscribeWaiters_, &retry);
  }
  if (told) {
    Logf("subscriber '{}' is subscribed to messageType '{}' now", ClientValue(id),
         ClientValue(type));
  }
  co_return Joined{Error(), std::string()};
}

void LevelDBStore::Left(const std::string& id, const std::string& type, const std::string&) {
  if (queue_) queue_->Disconnected(id);
}

asio::awaitable<TakenRun> LevelDBStore::TakeRun(const std::string& id, const std::string& token,
                                                size_t maxMessages) {
  auto self = shared_from_this();
  auto pending = deliveredThrough_.find(id);
  const uint64_t after = pending == deliveredThrough_.end() ? 0 : pending->second;
  struct Peeked {
    Result<Queue::Run> run;
    bool empty = false;
  };
  auto peek = [queue = queue_, id, maxMessages, after] {
    Peeked peeked;
    peeked.run = queue->PeekRun(id, maxMessages, after, &peeked.empty);
    return peeked;
  };
  Peeked peeked = co_await RunBlocking(std::move(peek));
  TakenRun taken;
  if (peeked.run.err) {
    if (peeked.empty) co_return taken;  // kEmpty
    // (A store being opened again after failed writes is not a failure of
    // its own: the writes' lines told.)
    if (queue_->IsOpen()) ReportOtherFailure("read", peeked.run.err);
    taken.kind = TakenRun::kFailed;
    co_return taken;
  }
  Queue::Run& run = peeked.run.value;
  taken.kind = TakenRun::kMessages;
  taken.first = run.firstItemId;
  taken.last = run.lastItemId;
  taken.messages.reserve(run.messages.size());
  for (Queue::Pending& each : run.messages) {
    taken.messages.push_back({each.itemId, std::move(each.message)});
  }
  co_return taken;
}

asio::awaitable<Error> LevelDBStore::AcknowledgeThrough(const std::string& id,
                                                        const std::string& token,
                                                        const TakenRun& run, uint64_t through,
                                                        size_t written) {
  auto self = shared_from_this();
  // Nothing of the run was written and no vacuumed key precedes it.
  if (through < run.first || through == 0) co_return Error();
  struct Removed {
    Error err;
    bool fault = false;
  };
  auto acknowledge = [queue = queue_, id, through] {
    Removed removed{queue->AcknowledgeThrough(id, through)};
    removed.fault = removed.err && (queue->WriteFault() || !queue->IsOpen());
    return removed;
  };
  Removed removed = co_await RunBlocking(std::move(acknowledge));
  auto pending = deliveredThrough_.find(id);
  if (!removed.err) {
    if (pending != deliveredThrough_.end() && pending->second <= through) {
      deliveredThrough_.erase(pending);
    }
    co_return Error();
  }
  // Written to the socket: it must not go out again. The removal waits
  // here until the store takes writes (the recovery writes it).
  if (pending == deliveredThrough_.end()) {
    deliveredThrough_.emplace(id, through);
  } else {
    pending->second = std::max(pending->second, through);
  }
  if (!removed.fault) ReportOtherFailure("removal", removed.err);
  co_return Error();
}

asio::awaitable<Error> LevelDBStore::Check() {
  std::shared_ptr<Queue> queue = queue_;
  if (!queue) co_return Error("queue was not opened yet");
  if (faults_.failing) {
    co_return FormatError("writes fail since {:.0f}s ({} failed write(s)): {}",
                          ElapsedSeconds(faults_.since), faults_.failed, faults_.reason.text());
  }
  auto check = [queue] { return queue->Check(); };
  co_return co_await RunBlocking(std::move(check));
}

asio::awaitable<void> LevelDBStore::RefreshWaitingKeys() {
  std::shared_ptr<Queue> queue = queue_;
  if (!metrics_ || !queue) co_return;
  auto count = [queue] { return queue->WaitingKeys(); };
  uint64_t waiting = co_await RunBlocking(std::move(count));
  metrics_->storeWaitingKeys.Set(static_cast<double>(waiting));
}

void LevelDBStore::Stop() {
  stopped_ = true;
  writesBack_.cancel();
  for (asio::steady_timer* waiter : subscribeWaiters_) waiter->cancel();
  recoveryPause_.cancel();
}

void LevelDBStore::Close(const std::vector<Event>& leftovers) {
  if (!queue_) return;
  // A store that failed may take writes again by now.
  if (queue_->WriteFault() && queue_->RoomToReopen().enough()) queue_->Reopen();
  // What the dispatcher took but the store's thread never got to (or got
  // to while the store refused writes).
  std::vector<Event> unstored = std::move(givenUp_);
  unstored.insert(unstored.end(), leftovers.begin(), leftovers.end());
  if (!unstored.empty()) {
    std::vector<Error> errors = queue_->EnqueueBatch(StoredCopies(unstored));
    size_t failed = 0;
    Error first;
    for (size_t i = 0; i + 1 < errors.size(); i += 2) {
      if (!errors[i] && !errors[i + 1]) continue;
      ++failed;
      if (!first) first = errors[i] ? errors[i] : errors[i + 1];
    }
    if (failed > 0) {
      Logf("store: the shutdown could not store {} message(s): {}", failed, first);
    }
  }
  size_t unremoved = 0;
  Error firstRemoval;
  for (const auto& [id, through] : deliveredThrough_) {
    if (Error err = queue_->AcknowledgeThrough(id, through)) {
      ++unremoved;
      if (!firstRemoval) firstRemoval = err;
    }
  }
  if (unremoved > 0) {
    Logf(
        "store: the shutdown could not remove what {} subscriber id(s) were sent ({}); those "
        "messages go to them again after the restart",
        unremoved, firstRemoval);
  }
  deliveredThrough_.clear();
  queue_->Close();
}

}  // namespace quivane::pubsub
