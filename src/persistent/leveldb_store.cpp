// Persistent mode on LevelDB: the queue's steps for the persistent engine,
// each on the blocking pool, and the group writes on the store's own thread.
#include "persistent/leveldb_store.h"

#include <boost/asio/post.hpp>

#include "base/blocking_pool.h"
#include "base/log.h"

namespace quivane::pubsub {

namespace asio = boost::asio;

namespace {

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

}  // namespace

std::shared_ptr<Persistence> MakeLevelDBPersistence(asio::any_io_executor executor,
                                                    EngineOptions engine, PersistentOptions options,
                                                    Metrics* metrics) {
  engine.maxStoreGroup = 0;
  // A group is written in moments: publishers read on meanwhile.
  engine.countGroupInFlight = false;
  engine.metrics = metrics;
  auto store = std::make_shared<LevelDBStore>(executor, std::move(options), metrics);
  return std::make_shared<PersistentEngine>(std::move(executor), std::move(engine),
                                            std::move(store));
}

LevelDBStore::LevelDBStore(asio::any_io_executor executor, PersistentOptions options,
                           Metrics* metrics)
    : executor_(std::move(executor)), options_(std::move(options)), metrics_(metrics) {}

asio::awaitable<void> LevelDBStore::Open() {
  QueueOptions queueOptions{std::make_shared<TTLInSecondsQueueOption>(options_.ttlSeconds),
                            std::make_shared<CleanupIntervalQueueOption>(options_.cleanupInterval),
                            std::make_shared<ForgetIdsAfterQueueOption>(options_.forgetIdsAfter)};
  std::vector<std::string> defaultMsgTypes{kAllType};
  auto [queue, err] = NewQueue(options_.queueName, std::move(defaultMsgTypes), queueOptions);
  if (err) LogFatal("{}", err);
  // (Lambdas go into named locals before a co_await: GCC 12 destroys a
  // lambda temporary of a co_await expression twice.)
  auto open = [queue = queue] { return queue->Open(); };
  Error openErr = co_await RunBlocking(std::move(open));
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
  queue_ = queue;
}

asio::awaitable<GroupOutcome> LevelDBStore::StoreGroup(std::vector<Event>& group, bool& inStorage) {
  auto store = [queue = queue_, &group] {
    std::vector<Error> errors = queue->EnqueueBatch(StoredCopies(group));
    GroupOutcome outcome;
    for (size_t i = 0; i + 1 < errors.size(); i += 2) {
      if (errors[i] || errors[i + 1]) ++outcome.failed;
    }
    outcome.stored = group.size() - outcome.failed;
    return outcome;
  };
  GroupOutcome outcome = co_await RunBlockingOn(storeLane_, std::move(store));
  inStorage = true;
  co_return outcome;
}

asio::awaitable<PersistentStore::Joined> LevelDBStore::Join(const std::string& id,
                                                            const std::string& type,
                                                            StopSignal& stop) {
  // Marked before it subscribes: see Queue::Connected.
  queue_->Connected(id);
  std::vector<std::string> types{type};
  auto subscribe = [queue = queue_, id, types] { return queue->Subscribe(id, types); };
  Error err = co_await RunBlocking(std::move(subscribe));
  co_return Joined{err, std::string()};
}

void LevelDBStore::Left(const std::string& id) {
  if (queue_) queue_->Disconnected(id);
}

asio::awaitable<TakenRun> LevelDBStore::TakeRun(const std::string& id, const std::string& token,
                                                size_t maxMessages) {
  auto peek = [queue = queue_, id, maxMessages] { return queue->PeekRun(id, maxMessages); };
  auto [run, err] = co_await RunBlocking(std::move(peek));
  TakenRun taken;
  if (err) co_return taken;  // kEmpty
  taken.kind = TakenRun::kMessages;
  taken.first = run.firstItemId;
  taken.last = run.lastItemId;
  taken.messages.reserve(run.messages.size());
  for (Queue::Pending& pending : run.messages) {
    taken.messages.push_back({pending.itemId, std::move(pending.message)});
  }
  co_return taken;
}

asio::awaitable<Error> LevelDBStore::AcknowledgeThrough(const std::string& id,
                                                        const std::string& token,
                                                        const TakenRun& run, uint64_t through,
                                                        size_t written) {
  // Nothing of the run was written and no vacuumed key precedes it.
  if (through < run.first || through == 0) co_return Error();
  auto acknowledge = [queue = queue_, id, through] {
    return queue->AcknowledgeThrough(id, through);
  };
  co_return co_await RunBlocking(std::move(acknowledge));
}

asio::awaitable<Error> LevelDBStore::Check() {
  std::shared_ptr<Queue> queue = queue_;
  if (!queue) co_return Error("queue was not opened yet");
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

void LevelDBStore::Close(const std::vector<Event>& leftovers) {
  if (!queue_) return;
  // What the dispatcher took but the store's thread never got to.
  if (!leftovers.empty()) queue_->EnqueueBatch(StoredCopies(leftovers));
  queue_->Close();
}

}  // namespace quivane::pubsub
