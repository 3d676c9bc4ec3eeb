// Persistent delivery over Redis. A delivery run is two scripts: take the
// id's lease and its oldest live messages, then, once the writer has written
// them to the socket, remove their keys from the id's list and release the
// lease. A server that dies between the two leaves the keys in the list and
// its lease expiring, so the id's next delivery, on any server, sends what
// was not written.
#include "cluster/redis_delivery.h"

#include <algorithm>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/log_text.h"
#include "base/spawn.h"

namespace quivane::cluster {

namespace asio = boost::asio;
using Duration = std::chrono::nanoseconds;

namespace {

// A blocking read of the wake-up stream waits this long for news.
constexpr std::chrono::milliseconds kWakeBlock{2000};
constexpr const char* kWakeBatch = "512";
// Keys looked at by one step of counting the waiting keys.
constexpr size_t kWaitingScanBatch = 4096;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

RedisDelivery::RedisDelivery(asio::any_io_executor executor, RedisDeliveryOptions options)
    : executor_(executor),
      options_(std::move(options)),
      origin_(MakeOriginId()),
      store_(executor, options_.endpoint,
             RedisStoreOptions{options_.prefix, options_.ttlSeconds, options_.store.wakeMaxLength,
                               options_.store.leaseTime, options_.link}),
      wakeLink_(std::make_shared<RedisLink>(executor, options_.endpoint, options_.link, "wake-up",
                                            std::vector<std::string>{})) {}

asio::awaitable<void> RedisDelivery::Open() {
  if (Error err = co_await store_.Start()) LogFatal("{}", err);
  if (Error err = co_await wakeLink_->Start()) LogFatal("{}", err);
  SpawnLogged(executor_, ReadWakeUps(), "wake-up reader");
}

asio::awaitable<void> RedisDelivery::Store(const pubsub::Event& event) {
  waitingStores_.push_back({event.type, event.data});
  waitingStoreBytes_ += event.data->size();
  if (!storing_) {
    storing_ = true;
    SpawnLogged(executor_, StoreWaiting(), "store");
  }
  if (waitingStores_.size() < options_.maxWaitingStores &&
      waitingStoreBytes_ < options_.maxWaitingStoreBytes) {
    co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) { storeRoomWaiter_.emplace(std::move(handler)); },
      asio::use_awaitable);
}

asio::awaitable<void> RedisDelivery::StoreWaiting() {
  auto self = shared_from_this();
  while (!waitingStores_.empty() && !closed_) {
    // At most maxStoreGroup events per script, so one script never holds
    // Redis, which runs scripts one at a time, for long.
    const size_t count = std::min(waitingStores_.size(), std::max<size_t>(options_.maxStoreGroup, 1));
    std::vector<RedisStore::TypedPayload> group(std::make_move_iterator(waitingStores_.begin()),
                                                std::make_move_iterator(waitingStores_.begin() + count));
    waitingStores_.erase(waitingStores_.begin(), waitingStores_.begin() + count);
    for (const auto& event : group) waitingStoreBytes_ -= event.payload->size();
    if (storeRoomWaiter_) {
      auto handler = std::move(*storeRoomWaiter_);
      storeRoomWaiter_.reset();
      asio::post(executor_, std::move(handler));
    }
    const auto started = std::chrono::steady_clock::now();
    Error err = co_await store_.Store(group);
    // A script cut off by the shutdown is neither a write nor an error.
    if (err && closed_) continue;
    if (Metrics* metrics = options_.metrics) {
      metrics->storeWriteSeconds.Observe(SecondsSince(started));
      auto& counter = err ? metrics->storeWriteErrors : metrics->storeMessagesWritten;
      counter.Increment(static_cast<double>(group.size()));
    }
    if (err) Logf("cluster: {} message(s) were not stored: {}", group.size(), err);
  }
  storing_ = false;
}

asio::awaitable<void> RedisDelivery::Flush(std::chrono::nanoseconds limit) {
  auto self = shared_from_this();
  asio::steady_timer poll(executor_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (storing_ && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (storing_) {
    Logf("cluster: the shutdown did not wait for the messages still being stored in Redis "
         "({} more waiting)",
         waitingStores_.size());
  }
}

asio::awaitable<Error> RedisDelivery::CheckStore() {
  auto self = shared_from_this();
  co_return co_await store_.Ping();
}

asio::awaitable<void> RedisDelivery::RefreshWaitingKeys() {
  auto self = shared_from_this();
  if (!options_.metrics || countingWaiting_) co_return;
  countingWaiting_ = true;
  uint64_t total = 0;
  std::string cursor = "0";
  bool complete = false;
  while (!closed_) {
    RedisStore::WaitingStep step = co_await store_.CountWaiting(cursor, kWaitingScanBatch);
    if (step.err) break;
    total += step.keys;
    cursor = std::move(step.cursor);
    if (cursor == "0") {
      complete = true;
      break;
    }
  }
  countingWaiting_ = false;
  if (complete) options_.metrics->storeWaitingKeys.Set(static_cast<double>(total));
}

void RedisDelivery::Close() {
  closed_ = true;
  store_.Stop();
  wakeLink_->Stop();
  wakeups_.WakeAll();
}

asio::awaitable<void> RedisDelivery::RenewWhile(std::shared_ptr<asio::steady_timer> timer,
                                                std::string subscriberId, std::string token) {
  auto self = shared_from_this();
  for (;;) {
    timer->expires_after(store_.leaseTime() / 3);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || closed_) co_return;  // the hand-over ended
    if (!co_await store_.RenewLease(subscriberId, token)) co_return;
  }
}

asio::awaitable<RedisDelivery::Step> RedisDelivery::DeliverRun(const std::string& subscriberId,
                                                               const std::string& token,
                                                               pubsub::SubscriberWriter& writer,
                                                               size_t maxMessages) {
  SubscriberLocks::Guard turn = co_await turns_.Lock(subscriberId);
  const auto started = std::chrono::steady_clock::now();
  RedisStore::Run run = co_await store_.TakeRun(subscriberId, token, maxMessages);
  if (run.err) co_return Step::kIdle;
  switch (run.kind) {
    case RedisStore::Run::kBusy:
      co_return Step::kBusy;
    case RedisStore::Run::kEmpty:
      co_return Step::kIdle;
    case RedisStore::Run::kStale:
      co_return Step::kStale;
    case RedisStore::Run::kMessages:
      break;
  }
  // The lease is ours until the keys are acknowledged; it is renewed while
  // the writer takes and writes the run.
  auto renewal = std::make_shared<asio::steady_timer>(executor_);
  SpawnLogged(executor_, RenewWhile(renewal, subscriberId, token), "lease renewal");
  // Only what reached the socket leaves the list: a message taken but not
  // written when the connection ends waits for the id's next connection,
  // on this server or another.
  auto writeRun = writer.WriteRun(run.messages);
  const size_t written = co_await std::move(writeRun);
  renewal->cancel();
  const bool disconnected = written < run.messages.size();
  // Up to the first message not written; keys of messages that expired
  // within the run go too.
  const uint64_t through = disconnected ? run.messages[written].number - 1 : run.last;
  Error acknowledged = co_await store_.AcknowledgeThrough(subscriberId, through, token);
  if (options_.metrics && written > 0 && !acknowledged) {
    options_.metrics->storeDeliverySeconds.Observe(SecondsSince(started));
    options_.metrics->storeMessagesDelivered.Increment(static_cast<double>(written));
  }
  if (disconnected) co_return Step::kDisconnected;
  if (acknowledged) co_return Step::kIdle;
  co_return run.messages.empty() ? Step::kStale : Step::kDelivered;
}

void RedisDelivery::WakeDeliveries(const std::string& subscriberId) {
  wakeups_.Wake(subscriberId);
}

asio::awaitable<void> RedisDelivery::ReadWakeUps() {
  auto self = shared_from_this();
  // "$": what is appended from now on; the deliveries look at their lists
  // when they start, so nothing earlier is needed.
  std::string lastId = "$";
  uint64_t generation = wakeLink_->generation();
  asio::steady_timer pause(executor_);
  while (!closed_) {
    auto op = wakeLink_->Command({"XREAD", "COUNT", kWakeBatch, "BLOCK", std::to_string(kWakeBlock.count()),
                                  "STREAMS", store_.WakeKey(), lastId},
                                 kWakeBlock);
    auto [reply, err] = co_await std::move(op);
    if (err || closed_) co_return;  // stopped
    if (wakeLink_->generation() != generation) {
      // Wake-ups may have been missed while the connection was down.
      generation = wakeLink_->generation();
      wakeups_.WakeAll();
    }
    if (reply.IsError()) {
      Logf("cluster: reading wake-ups from Redis failed: {}", OwnText(reply.str));
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (reply.kind != RedisReply::Kind::kArray) continue;  // no news within the block time
    for (RedisReply& stream : reply.elements) {
      if (stream.elements.size() < 2) continue;
      RedisReply& entries = stream.elements[1];
      // A full batch: this reader may be behind the cap, and missed entries
      // cannot be told apart; every idle delivery looks once more.
      if (entries.elements.size() >= static_cast<size_t>(std::stoi(kWakeBatch))) wakeups_.WakeAll();
      for (RedisReply& entry : entries.elements) {
        if (entry.elements.size() < 2) continue;
        lastId = entry.elements[0].str;
        const auto& fields = entry.elements[1].elements;
        for (size_t i = 0; i + 1 < fields.size(); i += 2) WakeDeliveries(fields[i + 1].str);
      }
    }
  }
}

asio::awaitable<void> RedisDelivery::Deliver(std::shared_ptr<void> keepAlive, pubsub::StopSignal& stop,
                                             std::shared_ptr<pubsub::SubscriberWriter> writer,
                                             std::string subscriberId, std::string messageType) {
  auto self = shared_from_this();
  if (Error err = co_await store_.Subscribe(subscriberId, messageType)) {
    Logf("error susbcribing '{}' for messageType '{}'", ClientValue(subscriberId),
         ClientValue(messageType));
    co_return;
  }
  const std::string token = fmt::format("{}:{}", origin_, ++nextToken_);

  pubsub::DeliveryWakeups::Watch watch(wakeups_, subscriberId, executor_, stop);
  const Duration pause = options_.interval / 2;
  // With pacing, one message per pause; without, runs.
  const size_t maxRun = pause > Duration::zero() ? 1 : std::max<size_t>(options_.runMessages, 1);

  while (!stop.IsSet() && !closed_) {
    const uint64_t wakeUpsBefore = watch.wakeUps();
    Step step = co_await DeliverRun(subscriberId, token, *writer, maxRun);
    if (step == Step::kStale) continue;
    if (step == Step::kDisconnected) {
      Logf("Subscriber '{}' disconnected", ClientValue(subscriberId));
      break;
    }
    if (step == Step::kDelivered || step == Step::kBusy) {
      Duration wait = step == Step::kBusy ? std::max<Duration>(pause, options_.busyRetry) : pause;
      if (wait > Duration::zero()) co_await watch.Pause(wait);
      continue;
    }
    // Nothing to deliver (or Redis failed): sleep until a key arrives for
    // this id, the stop signal, or the safety-net poll.
    if (closed_) break;
    co_await watch.SleepUntilWoken(wakeUpsBefore, std::max<Duration>(options_.idlePoll, pause));
  }
}

}  // namespace quivane::cluster
