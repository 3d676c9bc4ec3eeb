// Persistent mode: the dispatcher stores every event in the queue, and each
// subscriber connection's delivery task moves the messages waiting for its id
// into the connection's writer.
#include "pubsub/persistent_delivery.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/log.h"
#include "base/log_text.h"

namespace quivane::pubsub {

namespace asio = boost::asio;

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

using Duration = std::chrono::nanoseconds;

PersistentDelivery::PersistentDelivery(asio::any_io_executor executor, PersistentOptions options,
                                       Metrics* metrics)
    : executor_(std::move(executor)), options_(std::move(options)), metrics_(metrics) {}

asio::awaitable<void> PersistentDelivery::Open() {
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
  std::weak_ptr<PersistentDelivery> weak = weak_from_this();
  queue->SetEnqueueListener([weak, executor = executor_](const std::string& id) {
    asio::post(executor, [weak, id] {
      if (auto delivery = weak.lock()) delivery->WakeDeliveries(id);
    });
  });
  queue_ = queue;
}

asio::awaitable<void> PersistentDelivery::Store(const Event& event) {
  waitingStores_.push_back(event);
  waitingStoreBytes_ += event.data->size();
  if (!storing_) {
    storing_ = true;
    asio::co_spawn(executor_, StoreWaiting(), asio::detached);
  }
  if (waitingStores_.size() < options_.maxWaitingStores &&
      waitingStoreBytes_ < options_.maxWaitingStoreBytes) {
    co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) { storeRoomWaiter_.emplace(std::move(handler)); },
      asio::use_awaitable);
}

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

asio::awaitable<void> PersistentDelivery::StoreWaiting() {
  auto self = shared_from_this();
  while (!waitingStores_.empty()) {
    std::vector<Event> group;
    group.swap(waitingStores_);
    waitingStoreBytes_ = 0;
    if (storeRoomWaiter_) {
      auto handler = std::move(*storeRoomWaiter_);
      storeRoomWaiter_.reset();
      asio::post(executor_, std::move(handler));
    }
    auto store = [queue = queue_, group = std::move(group), metrics = metrics_] {
      const auto started = std::chrono::steady_clock::now();
      std::vector<Error> errors = queue->EnqueueBatch(StoredCopies(group));
      if (metrics) {
        // Counted on the store's thread: the I/O thread never waits for it.
        metrics->storeWriteSeconds.Observe(SecondsSince(started));
        size_t failed = 0;
        for (size_t i = 0; i + 1 < errors.size(); i += 2) {
          if (errors[i] || errors[i + 1]) ++failed;
        }
        metrics->storeMessagesWritten.Increment(static_cast<double>(group.size() - failed));
        if (failed > 0) metrics->storeWriteErrors.Increment(static_cast<double>(failed));
      }
      return true;
    };
    co_await RunBlockingOn(storeLane_, std::move(store));
  }
  storing_ = false;
}

asio::awaitable<Error> PersistentDelivery::CheckStore() {
  std::shared_ptr<Queue> queue = queue_;
  if (!queue) co_return Error("queue was not opened yet");
  auto check = [queue] { return queue->Check(); };
  co_return co_await RunBlocking(std::move(check));
}

asio::awaitable<void> PersistentDelivery::RefreshWaitingKeys() {
  std::shared_ptr<Queue> queue = queue_;
  if (!metrics_ || !queue) co_return;
  auto count = [queue] { return queue->WaitingKeys(); };
  uint64_t waiting = co_await RunBlocking(std::move(count));
  metrics_->storeWaitingKeys.Set(static_cast<double>(waiting));
}

void PersistentDelivery::Close() {
  if (!queue_) return;
  // What the dispatcher took but the store's thread never got to.
  if (!waitingStores_.empty()) queue_->EnqueueBatch(StoredCopies(waitingStores_));
  waitingStores_.clear();
  queue_->Close();
}

asio::awaitable<PersistentDelivery::Step> PersistentDelivery::DeliverRun(
    const std::string& subscriberId, SubscriberWriter& writer, size_t maxMessages) {
  // The keys leave the queue only once written, so a second delivery of
  // this id must wait for this one; otherwise both would hand over the same
  // messages.
  SubscriberLocks::Guard turn = co_await turns_.Lock(subscriberId);
  const auto started = std::chrono::steady_clock::now();
  auto peek = [queue = queue_, subscriberId, maxMessages] {
    return queue->PeekRun(subscriberId, maxMessages);
  };
  auto [run, err] = co_await RunBlocking(std::move(peek));
  if (err) co_return Step{err, false};

  // Only what reached the socket leaves the queue: a message taken but not
  // written when the connection ends waits for the id's next connection.
  auto writeRun = writer.WriteRun(run.messages);
  const size_t written = co_await std::move(writeRun);
  const bool disconnected = written < run.messages.size();
  // Up to the first message not written; vacuumed keys before it go too.
  const uint64_t through =
      disconnected ? run.messages[written].itemId - 1 : run.lastItemId;
  Error acknowledged;
  if (through >= run.firstItemId && through > 0) {
    auto acknowledge = [queue = queue_, subscriberId, through] {
      return queue->AcknowledgeThrough(subscriberId, through);
    };
    acknowledged = co_await RunBlocking(std::move(acknowledge));
  }
  if (metrics_ && written > 0 && !acknowledged) {
    metrics_->storeDeliverySeconds.Observe(SecondsSince(started));
    metrics_->storeMessagesDelivered.Increment(static_cast<double>(written));
  }
  if (run.messages.empty()) co_return Step{acknowledged ? acknowledged : ErrStaleMessage, false};
  co_return Step{acknowledged, disconnected};
}

void PersistentDelivery::WakeDeliveries(const std::string& subscriberId) {
  wakeups_.Wake(subscriberId);
}

asio::awaitable<void> PersistentDelivery::Deliver(std::shared_ptr<void> keepAlive, StopSignal& stop,
                                                  std::shared_ptr<SubscriberWriter> writer,
                                                  std::string subscriberId,
                                                  std::string messageType) {
  auto self = shared_from_this();
  // Marked before it subscribes: see Queue::Connected.
  queue_->Connected(subscriberId);
  struct Departure {
    std::shared_ptr<Queue> queue;
    const std::string& id;
    ~Departure() { queue->Disconnected(id); }
  } departure{queue_, subscriberId};
  std::vector<std::string> types{messageType};
  auto subscribe = [queue = queue_, subscriberId, types] {
    return queue->Subscribe(subscriberId, types);
  };
  // "susbcribing" below is misspelled on purpose: log searches match the exact text.
  Error subscribeErr = co_await RunBlocking(std::move(subscribe));
  if (subscribeErr) {
    Logf("error susbcribing '{}' for messageType '{}'", ClientValue(subscriberId),
         ClientValue(messageType));
    co_return;
  }

  DeliveryWakeups::Watch watch(wakeups_, subscriberId, executor_, stop);
  const Duration pause = options_.interval / 2;
  // With pacing, one message per pause; without, runs.
  const size_t maxRun = pause > Duration::zero() ? 1 : std::max<size_t>(options_.runMessages, 1);

  bool isListening = true;
  while (isListening) {
    if (stop.IsSet()) {
      isListening = false;
      break;
    }
    const uint64_t wakeUpsBefore = watch.wakeUps();
    auto [result, disconnected] = co_await DeliverRun(subscriberId, *writer, maxRun);
    if (result == ErrStaleMessage) continue;
    if (disconnected) {
      Logf("Subscriber '{}' disconnected", ClientValue(subscriberId));
      break;
    }
    if (!result) {
      if (pause > Duration::zero()) co_await watch.Pause(pause);
      continue;
    }
    // Nothing to deliver (or the store failed): sleep until a key arrives for
    // this id, the stop signal, or the safety-net poll, but never less than
    // the usual pause, so a failing store is not read in a tight loop.
    co_await watch.SleepUntilWoken(wakeUpsBefore, std::max<Duration>(options_.idlePoll, pause));
  }
}

}  // namespace quivane::pubsub
