// Persistent mode: the dispatcher stores every event in the queue, and each
// subscriber connection's delivery task moves the messages waiting for its id
// into the connection's channel. All of it runs on the I/O thread; LevelDB
// work goes to the blocking pool.
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/server.h"
#include "server/stop_signal.h"
#include "utils/blocking.h"
#include "utils/log.h"
#include "utils/queue.h"

namespace quivane::server {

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

}  // namespace

asio::awaitable<void> Server::SetUpQueue() {
  const Duration cleanupInterval =
      serverInterval_ > Duration::zero() ? serverInterval_ : Duration(kCleanupIntervalWithoutPacing);
  QueueOptions options{std::make_shared<TTLInSecondsQueueOption>(ttl_),
                       std::make_shared<CleanupIntervalQueueOption>(cleanupInterval)};
  std::vector<std::string> defaultMsgTypes{kAllType};
  auto [queue, err] = NewQueue(queueName_, std::move(defaultMsgTypes), options);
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
  std::weak_ptr<Server> weak = weak_from_this();
  queue->SetEnqueueListener([weak, executor = io_.get_executor()](const std::string& id) {
    asio::post(executor, [weak, id] {
      if (auto server = weak.lock()) server->WakeDeliveries(id);
    });
  });
  queue_ = queue;
}

asio::awaitable<void> Server::StoreEvent(const Event& event) {
  // A message that cannot be stored is lost for its subscribers, silently.
  auto store = [queue = queue_, event] {
    queue->Enqueue(kAllType, *event.data);
    queue->Enqueue(event._type, *event.data);
  };
  co_await RunBlocking(std::move(store));
}

void Server::ReleaseStore() {
  if (queue_) queue_->Close();
}

void Server::WakeDeliveries(const std::string& subscriberId) {
  auto it = deliveryWatches_.find(subscriberId);
  if (it == deliveryWatches_.end()) return;  // nobody of that id is connected
  ++it->second.wakeUps;
  for (asio::steady_timer* sleeper : it->second.sleepers) sleeper->cancel();
  it->second.sleepers.clear();
}

asio::awaitable<void> Server::listenForMessagesFromQueue(std::shared_ptr<void> keepAlive,
                                                         StopSignal& stop,
                                                         std::shared_ptr<SubscriberChannel> msgChan,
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
  auto sleeper = std::make_shared<asio::steady_timer>(io_);
  auto forgetSleeper = [&] {
    auto& sleepers = deliveryWatches_[subscriberId].sleepers;
    sleepers.erase(std::remove(sleepers.begin(), sleepers.end(), sleeper.get()), sleepers.end());
  };
  stop.OnSet([weak = std::weak_ptr<asio::steady_timer>(sleeper)] {
    if (auto timer = weak.lock()) timer->cancel();
  });
  const Duration pause = serverInterval_ / 2;

  bool isListening = true;
  while (isListening) {
    if (stop.IsSet()) {
      isListening = false;
      break;
    }
    const uint64_t wakeUpsBefore = deliveryWatches_[subscriberId].wakeUps;
    Error result = co_await queue_->Dequeue(subscriberId, *msgChan);
    if (result == ErrStaleMessage) continue;
    if (result == ErrChannelClosed) {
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

}  // namespace quivane::server
