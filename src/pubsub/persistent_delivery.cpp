// Persistent mode: the dispatcher stores every event in the queue, and each
// subscriber connection's delivery task moves the messages waiting for its id
// into the connection's writer.
#include "pubsub/persistent_delivery.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/log.h"

namespace quivane::pubsub {

namespace asio = boost::asio;

namespace {

// An idle delivery task is woken when its id's queue receives a key; this
// slow poll is only a safety net (e.g. a retry after a failed read of the
// store). Long, because thousands of idle connections each poll: at 30 s,
// 10,000 idle subscribers cost about 330 store reads a second.
constexpr std::chrono::seconds kIdleDeliveryPoll{30};

// The server interval is also the vacuum's period. An interval of zero or
// less (no pacing) cannot be a period; the vacuum then runs every second,
// so pacing off still expires messages promptly.
constexpr std::chrono::seconds kCleanupIntervalWithoutPacing{1};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

using Duration = std::chrono::nanoseconds;

PersistentDelivery::PersistentDelivery(asio::any_io_executor executor, PersistentOptions options,
                                       Metrics* metrics)
    : executor_(std::move(executor)), options_(std::move(options)), metrics_(metrics) {}

asio::awaitable<void> PersistentDelivery::Open() {
  const Duration cleanupInterval = options_.interval > Duration::zero()
                                       ? options_.interval
                                       : Duration(kCleanupIntervalWithoutPacing);
  QueueOptions queueOptions{std::make_shared<TTLInSecondsQueueOption>(options_.ttlSeconds),
                            std::make_shared<CleanupIntervalQueueOption>(cleanupInterval)};
  std::vector<std::string> defaultMsgTypes{kAllType};
  auto [queue, err] = NewQueue(options_.queueName, std::move(defaultMsgTypes), queueOptions);
  if (err) LogFatal(err.text());
  // (Lambdas go into named locals before a co_await: GCC 12 destroys a
  // lambda temporary of a co_await expression twice.)
  auto open = [queue = queue] { return queue->Open(); };
  Error openErr = co_await RunBlocking(std::move(open));
  if (openErr) {
    // Serving on with a queue that refuses everything would fail every
    // subscriber in silence.
    LogFatal(fmt::format("error opening message queue: {}", openErr.text()));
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
  auto store = [queue = queue_, event] {
    Error all = queue->Enqueue(kAllType, *event.data);
    Error own = queue->Enqueue(event.type, *event.data);
    return all ? all : own;
  };
  const auto started = std::chrono::steady_clock::now();
  Error err = co_await RunBlocking(std::move(store));
  if (metrics_) {
    metrics_->storeWriteSeconds.Observe(SecondsSince(started));
    if (err) metrics_->storeWriteErrors.Increment();
  }
}

void PersistentDelivery::Close() {
  if (queue_) queue_->Close();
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

asio::awaitable<PersistentDelivery::Step> PersistentDelivery::DeliverNext(
    const std::string& subscriberId, SubscriberWriter& writer) {
  // The key leaves the queue only after the hand-over, so a second delivery
  // of this id must wait for this one; otherwise both would hand over the
  // same message.
  SubscriberLocks::Guard turn = co_await turns_.Lock(subscriberId);
  const auto started = std::chrono::steady_clock::now();
  auto peek = [queue = queue_, subscriberId] { return queue->Peek(subscriberId); };
  auto [pending, err] = co_await RunBlocking(std::move(peek));
  if (err) co_return Step{err, false};
  if (!co_await writer.HandOver(pending.message)) co_return Step{{}, true};
  auto acknowledge = [queue = queue_, subscriberId, itemId = pending.itemId] {
    return queue->Acknowledge(subscriberId, itemId);
  };
  Error acknowledged = co_await RunBlocking(std::move(acknowledge));
  if (metrics_ && !acknowledged) metrics_->storeDeliverySeconds.Observe(SecondsSince(started));
  co_return Step{acknowledged, false};
}

void PersistentDelivery::WakeDeliveries(const std::string& subscriberId) {
  auto it = deliveryWatches_.find(subscriberId);
  if (it == deliveryWatches_.end()) return;  // nobody of that id is connected
  ++it->second.wakeUps;
  for (asio::steady_timer* sleeper : it->second.sleepers) sleeper->cancel();
  it->second.sleepers.clear();
}

asio::awaitable<void> PersistentDelivery::Deliver(std::shared_ptr<void> keepAlive, StopSignal& stop,
                                                  std::shared_ptr<SubscriberWriter> writer,
                                                  std::string subscriberId,
                                                  std::string messageType) {
  auto self = shared_from_this();
  std::vector<std::string> types{messageType};
  auto subscribe = [queue = queue_, subscriberId, types] {
    return queue->Subscribe(subscriberId, types);
  };
  Error subscribeErr = co_await RunBlocking(std::move(subscribe));
  if (subscribeErr) {
    Logf("error susbcribing '{}' for messageType '{}'", subscriberId, messageType);
    co_return;
  }

  ++deliveryWatches_[subscriberId].tasks;
  // Shared with the stop signal's wake-up, which may run after this task.
  auto sleeper = std::make_shared<asio::steady_timer>(executor_);
  auto forgetSleeper = [&] {
    auto& sleepers = deliveryWatches_[subscriberId].sleepers;
    sleepers.erase(std::remove(sleepers.begin(), sleepers.end(), sleeper.get()), sleepers.end());
  };
  stop.OnSet([weak = std::weak_ptr<asio::steady_timer>(sleeper)] {
    if (auto timer = weak.lock()) timer->cancel();
  });
  const Duration pause = options_.interval / 2;

  bool isListening = true;
  while (isListening) {
    if (stop.IsSet()) {
      isListening = false;
      break;
    }
    const uint64_t wakeUpsBefore = deliveryWatches_[subscriberId].wakeUps;
    auto [result, disconnected] = co_await DeliverNext(subscriberId, *writer);
    if (result == ErrStaleMessage) continue;
    if (disconnected) {
      Logf("Subscriber '{}' disconnected", subscriberId);
      break;
    }
    if (!result) {
      if (pause > Duration::zero()) {
        sleeper->expires_after(pause);
        co_await sleeper->async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    // Nothing to deliver (or the store failed): sleep until a key arrives for
    // this id, the stop signal, or the safety-net poll, but never less than
    // the usual pause, so a failing store is not read in a tight loop.
    if (deliveryWatches_[subscriberId].wakeUps != wakeUpsBefore) continue;
    if (stop.IsSet()) break;
    sleeper->expires_after(std::max<Duration>(kIdleDeliveryPoll, pause));
    deliveryWatches_[subscriberId].sleepers.push_back(sleeper.get());
    co_await sleeper->async_wait(asio::as_tuple(asio::use_awaitable));
    forgetSleeper();
  }

  auto it = deliveryWatches_.find(subscriberId);
  if (it != deliveryWatches_.end() && --it->second.tasks == 0) deliveryWatches_.erase(it);
}

}  // namespace quivane::pubsub
