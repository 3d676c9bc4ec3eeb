// Persistent mode's primitives over Redis. A delivery run is two scripts: take the
// id's lease and its oldest live messages, then, once the writer has written
// them to the socket, remove their keys from the id's list and release the
// lease. A server that dies between the two leaves the keys in the list and
// its lease expiring, so the id's next delivery, on any server, sends what
// was not written.
#include "cluster/redis_persistent_store.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/log_text.h"
#include "base/spawn.h"

namespace quivane::cluster {

namespace asio = boost::asio;
using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Keys looked at by one step of counting the waiting keys.
constexpr size_t kWaitingScanBatch = 4096;
// Subscriptions looked at by one script of the idle-id limit.
constexpr size_t kForgetBatch = 256;
// A store that Redis cannot take now (BUSY, LOADING, OOM...) is sent again
// after these waits, doubling: soon after a short script, without hammering
// a Redis that stays unable for long.
constexpr std::chrono::milliseconds kStoreRetryFirst{50};
constexpr std::chrono::milliseconds kStoreRetryMax{2000};

}  // namespace

std::shared_ptr<pubsub::Persistence> MakeRedisPersistence(asio::any_io_executor executor,
                                                          pubsub::EngineOptions engine,
                                                          RedisDeliveryOptions options) {
  // At most this many events per script, so one script never holds Redis,
  // which runs scripts one at a time, for long.
  engine.maxStoreGroup = std::max<size_t>(options.maxStoreGroup, 1);
  // With Redis away a group may wait for long: it counts as much as the
  // events behind it.
  engine.countGroupInFlight = true;
  // A replica wait holds each publisher until a replica has its message.
  engine.holdPublishers = options.replicaWait;
  auto store = std::make_shared<RedisPersistentStore>(executor, std::move(options));
  return std::make_shared<pubsub::PersistentEngine>(std::move(executor), std::move(engine),
                                                    std::move(store));
}

RedisPersistentStore::Shard::Shard(asio::any_io_executor executor, const RedisEndpoint& endpoint,
                                   RedisStoreOptions storeOptions,
                                   const RedisLinkOptions& linkOptions)
    : where(endpoint.Describe()),
      store(executor, endpoint, std::move(storeOptions)),
      wakeLink(std::make_shared<RedisLink>(executor, endpoint, linkOptions, "wake-up",
                                           std::vector<std::string>{})),
      storeRetry(executor) {}

RedisPersistentStore::RedisPersistentStore(asio::any_io_executor executor,
                                           RedisDeliveryOptions options)
    : executor_(executor),
      options_(std::move(options)),
      origin_(MakeOriginId()),
      groupWait_(executor),
      drainWait_(executor) {
  for (size_t i = 0; i < options_.endpoints.size(); ++i) {
    RedisStoreOptions store{ShardPrefix(options_.prefix, options_.endpoints[i]),
                            options_.ttlSeconds, options_.store.wakeMaxLength,
                            options_.store.leaseTime, options_.link};
    store.shardIndex = i;
    store.shardCount = options_.endpoints.size();
    shards_.push_back(
        std::make_unique<Shard>(executor, options_.endpoints[i], std::move(store), options_.link));
    shards_.back()->index = i;
  }
}

asio::awaitable<void> RedisPersistentStore::Open() {
  std::weak_ptr<RedisPersistentStore> weak = weak_from_this();
  for (auto& shard : shards_) {
    shard->store.OnDataLost([weak, index = shard->index, executor = executor_] {
      asio::post(executor, [weak, index, executor] {
        auto store = weak.lock();
        if (!store || store->closed_) return;
        SpawnLogged(executor, store->SubscribeAgain(*store->shards_[index]), "subscribe again");
      });
    });
  }
  for (auto& shard : shards_) {
    auto start = shard->store.Start();
    if (Error err = co_await std::move(start)) LogFatal("{}", err);
    auto wakeStart = shard->wakeLink->Start();
    if (Error err = co_await std::move(wakeStart)) LogFatal("{}", err);
  }
  for (auto& shard : shards_) {
    SpawnLogged(executor_, ReadWakeUps(*shard), "wake-up reader");
    if (options_.forgetIdsAfter > Duration::zero()) {
      SpawnLogged(executor_, ForgetIdleIds(*shard), "idle-id limit");
    }
    // Copies queued by a server that stopped in mid fan-out.
    SpawnLogged(executor_, FanOutLeftovers(*shard), "fan-out");
  }
}

bool RedisPersistentStore::RefusesWrites() const {
  return std::any_of(shards_.begin(), shards_.end(),
                     [](const auto& shard) { return shard->storeNotNowLogged; });
}

uint64_t RedisPersistentStore::MaxMessageSize() const {
  uint64_t limit = shards_[0]->store.maxBulkLength();
  for (const auto& shard : shards_) limit = std::min(limit, shard->store.maxBulkLength());
  return limit;
}

asio::awaitable<pubsub::GroupOutcome> RedisPersistentStore::StoreGroup(
    std::vector<pubsub::Event>& events, bool& inStorage) {
  auto self = shared_from_this();
  pubsub::GroupOutcome outcome;
  if (closed_) {
    outcome.givenUp = true;
    co_return outcome;
  }
  auto group = std::make_shared<GroupOnItsWay>();
  group->events = events.size();
  group->shardsLeft = shards_.size();
  group->onShard.assign(shards_.size(), true);
  group->started = Clock::now();
  std::vector<RedisStore::TypedPayload> payloads;
  payloads.reserve(events.size());
  size_t bytes = 0;
  for (pubsub::Event& event : events) {
    payloads.push_back({event.type, event.data});
    bytes += event.data->size() + event.type.size() + kBacklogBytesPerMessage;
    // Publishers that wait for their message to be stored wait for every
    // shard; the others (WebSocket publishers without a replica wait) only
    // for room, which the engine gives.
    if (event.receipt && (options_.replicaWait || !event.receipt->roomOnly)) {
      group->receipts.push_back(std::move(event.receipt));
      event.receipt.reset();
    }
  }
  eventsOnTheirWay_ += group->events;
  for (auto& shard : shards_) {
    shard->backlog.push_back(Share{group, payloads, bytes, group->started});
    shard->backlogBytes += bytes;
    if (!shard->pumping) SpawnLogged(executor_, Pump(*shard), "store");
  }
  // In the shards' hands from now on: counted once every shard has it (and
  // by the shutdown, while one has not).
  inStorage = true;
  // With several shards, one that has let shardWait pass on its oldest
  // group (and has room for more) no longer holds the others.
  for (;;) {
    const auto now = Clock::now();
    auto wakeAt = Clock::time_point::max();
    bool waiting = false;
    for (auto& shard : shards_) {
      if (!group->onShard[shard->index]) continue;
      if (shards_.size() > 1 && MayGoOnWithout(*shard, now)) continue;
      waiting = true;
      // (A shard past shardWait whose backlog is full: until it stores,
      // which cancels the wait.)
      if (shards_.size() > 1 && !shard->backlog.empty() &&
          now - shard->backlog.front().since < options_.shardWait) {
        wakeAt = std::min(wakeAt, shard->backlog.front().since + options_.shardWait);
      }
    }
    if (!waiting || closed_) break;
    groupWait_.expires_at(wakeAt);
    co_await groupWait_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  outcome.givenUp = closed_;
  co_return outcome;
}

bool RedisPersistentStore::MayGoOnWithout(const Shard& shard, Clock::time_point now) const {
  if (shard.backlog.empty() || now - shard.backlog.front().since < options_.shardWait) {
    return false;
  }
  return shard.backlogBytes < options_.maxBacklogBytes;
}

asio::awaitable<void> RedisPersistentStore::Pump(Shard& shard) {
  auto self = shared_from_this();
  shard.pumping = true;
  const size_t maxEvents = std::max<size_t>(options_.maxStoreGroup, 1);
  while (!closed_ && !shard.backlog.empty()) {
    // The oldest groups in one script, up to maxStoreGroup events: a shard
    // that comes back stores its backlog in few scripts. The same script is
    // sent again until it is stored, so its group number (the marker that
    // keeps a second run from storing twice) always names the same events.
    std::vector<RedisStore::TypedPayload> batch;
    size_t shares = 0;
    for (const Share& share : shard.backlog) {
      if (shares > 0 && batch.size() + share.payloads.size() > maxEvents) break;
      batch.insert(batch.end(), share.payloads.begin(), share.payloads.end());
      ++shares;
    }
    const size_t batchEvents = batch.size();
    bool inStorage = false;
    auto store = StoreOnShard(shard, std::move(batch), ++shard.storedGroups, inStorage);
    const pubsub::GroupOutcome outcome = co_await std::move(store);
    if (closed_ || outcome.givenUp) break;
    for (size_t k = 0; k < shares; ++k) {
      Share& share = shard.backlog.front();
      GroupOnItsWay& group = *share.group;
      // (A script refused whole fails each of its groups whole; one that
      // lost messages too large for Redis marks each of its groups.)
      const size_t failed = outcome.failed >= batchEvents
                                ? share.payloads.size()
                                : std::min(outcome.failed, share.payloads.size());
      group.failed = std::max(group.failed, failed);
      group.onShard[shard.index] = false;
      shard.backlogBytes -= share.bytes;
      auto done = std::move(share.group);
      shard.backlog.pop_front();
      if (--done->shardsLeft == 0) Complete(*done);
    }
    groupWait_.cancel();
    drainWait_.cancel();
  }
  shard.pumping = false;
}

void RedisPersistentStore::Complete(GroupOnItsWay& group) {
  eventsOnTheirWay_ -= group.events;
  if (Metrics* metrics = options_.metrics) {
    metrics->storeWriteSeconds.Observe(
        std::chrono::duration<double>(Clock::now() - group.started).count());
    if (group.events > group.failed) {
      metrics->storeMessagesWritten.Increment(static_cast<double>(group.events - group.failed));
    }
    if (group.failed > 0) metrics->storeWriteErrors.Increment(static_cast<double>(group.failed));
  }
  for (const auto& receipt : group.receipts) {
    receipt->stored = group.failed == 0;
    receipt->Done();
  }
  group.receipts.clear();
}

asio::awaitable<void> RedisPersistentStore::Drain(Clock::time_point deadline) {
  auto self = shared_from_this();
  while (eventsOnTheirWay_ > 0 && !closed_ && Clock::now() < deadline) {
    drainWait_.expires_at(deadline);
    co_await drainWait_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<pubsub::GroupOutcome> RedisPersistentStore::StoreOnShard(
    Shard& shard, std::vector<RedisStore::TypedPayload> group, uint64_t groupNumber,
    bool& inStorage) {
  pubsub::GroupOutcome result;
  std::chrono::milliseconds retryAfter = kStoreRetryFirst;
  RedisStore::StoreOutcome outcome;
  for (;;) {
    outcome = co_await shard.store.Store(group, groupNumber);
    // The connection the store went on: with a replica wait, a new one
    // before a replica answered may be another master, without the group.
    const uint64_t storedOn = shard.store.linkGeneration();
    if (outcome.kind == RedisStore::StoreOutcome::kTooLarge && !closed_) {
      // Sending it again would only have Redis cut the connection again:
      // the messages larger than it takes go, the others are stored.
      result.failed += DropTooLarge(shard, group);
      if (group.empty()) break;
      continue;
    }
    if (outcome.kind == RedisStore::StoreOutcome::kStored && !closed_) {
      if (options_.replicaWait) {
        // A replica has the group before this server hands its copies to
        // the ids' lists: a delivery that sent a message a failover then
        // took away would send it again once the group is stored again.
        auto replicated = WaitForReplica(shard, storedOn);
        if (!co_await std::move(replicated)) {
          if (closed_) break;
          // The master changed before a replica had the group: stored
          // again there (the same group number: once only, should it
          // have it).
          continue;
        }
      }
      // Stored; the group stays in flight (holding publishers back as
      // before) until its copies reached the ids' lists.
      co_await FanOutThrough(shard, outcome.last);
      break;
    }
    if (outcome.kind != RedisStore::StoreOutcome::kNotNow || closed_) break;
    // Redis did not run the script: the group waits, and with it (once
    // the waiting limits are reached) the publishers, as while Redis is
    // away; the same group number keeps a second run from storing twice.
    if (!shard.storeNotNowLogged) {
      Logf(
          "cluster: Redis cannot store messages now: {}; publishers wait and the store is "
          "tried again",
          OwnText(outcome.reason));
      shard.storeNotNowLogged = true;
    }
    shard.storeRetry.expires_after(retryAfter);
    co_await shard.storeRetry.async_wait(asio::as_tuple(asio::use_awaitable));
    retryAfter = std::min(retryAfter * 2, kStoreRetryMax);
  }
  const bool stored = outcome.kind == RedisStore::StoreOutcome::kStored;
  // Given up by the shutdown.
  if (closed_) {
    if (stored) inStorage = true;
    result.givenUp = true;
    co_return result;
  }
  if (stored) {
    inStorage = true;
    if (shard.storeNotNowLogged) {
      Logf("cluster: Redis stores messages again");
      shard.storeNotNowLogged = false;
    }
    result.stored = group.size();
    co_return result;
  }
  // (An empty group: all of it was too large, counted already.)
  if (!group.empty()) {
    Logf("cluster: {} message(s) were not stored: {}", group.size(), OwnText(outcome.reason));
    result.failed += group.size();
  }
  co_return result;
}

asio::awaitable<bool> RedisPersistentStore::WaitForReplica(Shard& shard, uint64_t storedOn) {
  while (!closed_) {
    RedisStore::ReplicaCount replicas =
        co_await shard.store.WaitForReplica(options_.replicaWaitTime);
    if (closed_ || shard.store.linkGeneration() != storedOn) co_return false;
    if (!replicas.err && replicas.count >= 1) {
      if (shard.replicaWaitLogged) {
        Logf("cluster: a replica of Redis has the stored messages again");
        shard.replicaWaitLogged = false;
      }
      co_return true;
    }
    // WAIT itself waited replicaWaitTime (or Redis refused it: asked again
    // after the same time), so asking again is no busy loop.
    if (!shard.replicaWaitLogged) {
      Logf(
          "cluster: no replica of Redis at {} has the stored messages after {}ms; publishers "
          "wait (--replicawait)",
          OwnText(shard.where), options_.replicaWaitTime.count());
      shard.replicaWaitLogged = true;
    }
    if (replicas.err) {
      shard.storeRetry.expires_after(options_.replicaWaitTime);
      co_await shard.storeRetry.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return false;
}

asio::awaitable<void> RedisPersistentStore::FanOutThrough(Shard& shard, uint64_t last) {
  std::chrono::milliseconds retryAfter = kStoreRetryFirst;
  bool logged = false;
  asio::steady_timer retry(executor_);
  while (!closed_) {
    RedisStore::FanOutStep step = co_await shard.store.FanOut();
    if (closed_) break;
    if (!step.err) {
      if (step.head == 0 || step.head > last) break;
      retryAfter = kStoreRetryFirst;
      continue;
    }
    // The messages are in Redis already: the step is asked again until it
    // runs, whoever (this server or another) gets to it first.
    if (!logged) {
      Logf("cluster: {}; tried again", step.err);
      logged = true;
    }
    retry.expires_after(retryAfter);
    co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
    retryAfter = std::min(retryAfter * 2, kStoreRetryMax);
  }
  if (logged && !closed_) Logf("cluster: the stored messages reach the ids' lists again");
}

asio::awaitable<void> RedisPersistentStore::FanOutLeftovers(Shard& shard) {
  auto self = shared_from_this();
  if (shard.fanningOutLeftovers) co_return;
  shard.fanningOutLeftovers = true;
  co_await FanOutThrough(shard, std::numeric_limits<uint64_t>::max());
  shard.fanningOutLeftovers = false;
}

size_t RedisPersistentStore::DropTooLarge(Shard& shard,
                                          std::vector<RedisStore::TypedPayload>& group) {
  const uint64_t limit = shard.store.maxBulkLength();
  return std::erase_if(group, [&](const RedisStore::TypedPayload& event) {
    if (event.payload->size() <= limit) return false;
    Logf(
        "cluster: a message of type '{}' was not stored: its {} bytes are more than Redis takes "
        "(proto-max-bulk-len {})",
        ClientValue(event.type), event.payload->size(), limit);
    return true;
  });
}

void RedisPersistentStore::LogNotStored(size_t inFlight, size_t waiting) {
  // (A group in fan-out is in Redis: any server's fan-out finishes it.)
  if (inFlight + waiting + eventsOnTheirWay_ == 0) return;
  Logf(
      "cluster: the shutdown could not wait longer for Redis: {} message(s) were not stored "
      "({} in the group under way, {} waiting, {} not yet on every shard)",
      inFlight + waiting + eventsOnTheirWay_, inFlight, waiting, eventsOnTheirWay_);
}

asio::awaitable<Error> RedisPersistentStore::Check() {
  auto self = shared_from_this();
  for (size_t i = 0; i < shards_.size(); ++i) {
    auto ping = shards_[i]->store.Ping();
    if (Error err = co_await std::move(ping)) co_return NameShard(err, i, shards_.size());
  }
  co_return Error();
}

asio::awaitable<void> RedisPersistentStore::RefreshWaitingKeys() {
  auto self = shared_from_this();
  if (!options_.metrics || countingWaiting_) co_return;
  countingWaiting_ = true;
  uint64_t total = 0;
  bool complete = true;
  for (auto& shard : shards_) {
    std::string cursor = "0";
    bool shardComplete = false;
    while (!closed_) {
      RedisStore::WaitingStep step = co_await shard->store.CountWaiting(cursor, kWaitingScanBatch);
      if (step.err) break;
      total += step.keys;
      cursor = std::move(step.cursor);
      if (cursor == "0") {
        shardComplete = true;
        break;
      }
    }
    complete = complete && shardComplete;
    if (!complete) break;
  }
  countingWaiting_ = false;
  if (complete) options_.metrics->storeWaitingKeys.Set(static_cast<double>(total));
}

void RedisPersistentStore::Stop() {
  closed_ = true;
  groupWait_.cancel();
  drainWait_.cancel();
  // Publishers waiting for groups that will not be stored now read on (to
  // their connections' end).
  for (auto& shard : shards_) {
    for (Share& share : shard->backlog) {
      for (const auto& receipt : share.group->receipts) receipt->Done();
      share.group->receipts.clear();
    }
  }
  for (auto& shard : shards_) {
    shard->storeRetry.cancel();
    shard->store.Stop();
    shard->wakeLink->Stop();
  }
}

// A run's lease, renewed by RenewWhile until the writer is done with the run.
class RedisPersistentStore::Lease final : public pubsub::RunHold {
 public:
  Lease(const asio::any_io_executor& executor, std::string dataSet)
      : renewal_(executor), dataSet_(std::move(dataSet)) {}
  // The data set the run was taken from.
  const std::string& dataSet() const { return dataSet_; }
  // With the replica wait: the run's messages, kept past the writer's
  // hand-over in case a failover loses their removal, and those of an
  // earlier run that came again and were not sent (their removal is this
  // run's too).
  std::vector<WrittenMessage>& taken() { return taken_; }
  std::vector<WrittenMessage>& carried() { return carried_; }
  bool Lost() const override { return lost_; }
  void End() override {
    renewal_.cancel();
    ended_ = true;
  }
  void MarkLost() { lost_ = true; }
  bool ended() const { return ended_; }
  asio::steady_timer& renewal() { return renewal_; }

 private:
  asio::steady_timer renewal_;
  const std::string dataSet_;
  std::vector<WrittenMessage> taken_;
  std::vector<WrittenMessage> carried_;
  bool lost_ = false;
  bool ended_ = false;
};

asio::awaitable<void> RedisPersistentStore::RenewWhile(std::shared_ptr<Lease> lease,
                                                       std::string subscriberId,
                                                       std::string token) {
  auto self = shared_from_this();
  RedisStore& store = ShardOfId(subscriberId).store;
  const Duration every = store.leaseTime() / 3;
  // A renewal Redis did not answer (BUSY, a lost connection) is asked again
  // soon: the lease is still ours until it expires.
  const Duration retry = std::max<Duration>(store.leaseTime() / 20, std::chrono::milliseconds(1));
  Duration wait = every;
  for (;;) {
    lease->renewal().expires_after(wait);
    auto [ec] = co_await lease->renewal().async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || closed_ || lease->ended()) co_return;  // the hand-over ended
    RedisStore::Renewal renewal = co_await store.RenewLease(subscriberId, token);
    if (lease->ended()) co_return;  // ended meanwhile
    if (renewal == RedisStore::Renewal::kLost) {
      lease->MarkLost();
      co_return;
    }
    wait = renewal == RedisStore::Renewal::kRenewed ? every : retry;
  }
}

asio::awaitable<pubsub::TakenRun> RedisPersistentStore::TakeRun(const std::string& id,
                                                                const std::string& token,
                                                                size_t maxMessages) {
  auto self = shared_from_this();
  if (gone_.contains(token)) {
    pubsub::TakenRun gone;
    gone.kind = pubsub::TakenRun::kGone;
    co_return gone;
  }
  RedisStore::Run run = co_await ShardOfId(id).store.TakeRun(id, token, maxMessages);
  pubsub::TakenRun taken;
  // Redis busy or loading: asked again after a wait, as no wake-up comes
  // for a list that is not empty.
  if (run.err) {
    taken.kind = pubsub::TakenRun::kFailed;
    co_return taken;
  }
  switch (run.kind) {
    case RedisStore::Run::kBusy:
      taken.kind = pubsub::TakenRun::kBusy;
      co_return taken;
    case RedisStore::Run::kEmpty:
      taken.kind = pubsub::TakenRun::kEmpty;
      co_return taken;
    case RedisStore::Run::kStale:
      taken.kind = pubsub::TakenRun::kStale;
      co_return taken;
    case RedisStore::Run::kMessages:
      break;
  }
  taken.kind = pubsub::TakenRun::kMessages;
  taken.last = run.last;
  taken.messages.reserve(run.messages.size());
  std::vector<WrittenMessage> skipped;
  auto written = unconfirmed_.find(token);
  for (RedisStore::Pending& pending : run.messages) {
    if (written != unconfirmed_.end()) {
      // The last run written here lost its removal to a failover: the same
      // message under the same number is that run again, not sent twice (a
      // number handed out anew after the failover names another message,
      // and goes out). The numbers of a run only grow.
      const std::vector<WrittenMessage>& before = written->second;
      auto same = std::lower_bound(
          before.begin(), before.end(), pending.number,
          [](const WrittenMessage& message, uint64_t number) { return message.number < number; });
      if (same != before.end() && same->number == pending.number &&
          *same->message == *pending.message) {
        skipped.push_back({pending.number, std::move(pending.message)});
        continue;
      }
    }
    taken.messages.push_back({pending.number, std::move(pending.message)});
  }
  if (written != unconfirmed_.end()) {
    unconfirmed_.erase(written);
    if (!skipped.empty()) {
      Logf(
          "cluster: {} message(s) of subscriber '{}' written before the failover came again "
          "from the new master (their removal did not reach a replica) and were not sent "
          "twice",
          skipped.size(), ClientValue(id));
    }
  }
  // The lease is ours until the keys are acknowledged; it is renewed while
  // the writer takes and writes the run.
  auto lease = std::make_shared<Lease>(executor_, std::move(run.dataSet));
  if (options_.replicaWait) {
    lease->carried() = std::move(skipped);
    lease->taken().reserve(taken.messages.size());
    for (const pubsub::WaitingMessage& message : taken.messages) {
      lease->taken().push_back({message.position, message.message});
    }
  }
  taken.hold = lease;
  SpawnLogged(executor_, RenewWhile(std::move(lease), id, token), "lease renewal");
  co_return taken;
}

asio::awaitable<Error> RedisPersistentStore::AcknowledgeThrough(const std::string& id,
                                                                const std::string& token,
                                                                const pubsub::TakenRun& run,
                                                                uint64_t through, size_t written) {
  auto self = shared_from_this();
  RedisStore& store = ShardOfId(id).store;
  // The hold is this store's own lease (every run with messages has one).
  const std::string dataSet =
      run.hold ? static_cast<const Lease&>(*run.hold).dataSet() : std::string();
  Error acknowledged = co_await store.AcknowledgeThrough(id, through, token, dataSet);
  asio::steady_timer retry(executor_);
  for (std::chrono::milliseconds wait = kStoreRetryFirst;
       acknowledged == errRedisNotNow && !closed_; wait = std::min(wait * 2, kStoreRetryMax)) {
    retry.expires_after(wait);
    co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
    acknowledged = co_await store.AcknowledgeThrough(id, through, token, dataSet);
  }
  if (!acknowledged && options_.replicaWait && !closed_) {
    // The id's next run waits until a replica has this one's removal (and
    // everything before it on the connection): a failover then sends again
    // at most the run in hand when the master failed, not every run
    // delivered since the replica last caught up.
    const uint64_t acknowledgedOn = store.linkGeneration();
    auto replicated = WaitForReplica(ShardOfId(id), acknowledgedOn);
    if (!co_await std::move(replicated) && !closed_ && run.hold) {
      // The master changed first: the removal may be gone with it. What
      // was written is kept for the delivery's next run to tell apart.
      Lease& lease = static_cast<Lease&>(*run.hold);
      std::vector<WrittenMessage> kept = std::move(lease.taken());
      kept.resize(std::min(kept.size(), written));
      // (A failover again before any replica had the removal: those not
      // sent this time were written before.)
      kept.insert(kept.end(), std::make_move_iterator(lease.carried().begin()),
                  std::make_move_iterator(lease.carried().end()));
      std::sort(kept.begin(), kept.end(), [](const WrittenMessage& a, const WrittenMessage& b) {
        return a.number < b.number;
      });
      unconfirmed_[token] = std::move(kept);
    }
  }
  if (acknowledged == errLeaseLost || (run.hold && run.hold->Lost())) {
    Logf(
        "cluster: the delivery lease of subscriber '{}' expired during a run (Redis answered "
        "no renewal in time); the run stopped, and {} message(s) written here may be sent again "
        "by the delivery that took the lease",
        ClientValue(id), written);
  }
  co_return acknowledged;
}

asio::awaitable<void> RedisPersistentStore::ReadWakeUps(Shard& shard) {
  auto self = shared_from_this();
  RedisLink& wakeLink = *shard.wakeLink;
  // What is appended from now on: the deliveries look at their lists when
  // they start, so nothing earlier is needed. Read from the stream's last
  // entry now, not with "$" in each read: "$" would skip what comes between
  // two reads until the first entry is read.
  std::string lastId;
  asio::steady_timer pause(executor_);
  std::chrono::milliseconds refusedWait{0};
  while (lastId.empty() && !closed_) {
    auto op = wakeLink.Command({"XREVRANGE", shard.store.WakeKey(), "+", "-", "COUNT", "1"});
    auto [reply, err] = co_await std::move(op);
    if (err || closed_) co_return;  // stopped
    if (reply.kind == RedisReply::Kind::kArray) {
      lastId = reply.elements.empty() || reply.elements[0].elements.empty()
                   ? "0-0"
                   : reply.elements[0].elements[0].str;
      break;
    }
    refusedWait = std::clamp(refusedWait * 2, kStoreRetryFirst, kStoreRetryMax);
    pause.expires_after(refusedWait);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  refusedWait = std::chrono::milliseconds(0);
  uint64_t generation = wakeLink.generation();
  while (!closed_) {
    auto op = wakeLink.Command(
        {"XREAD", "COUNT", std::to_string(options_.readBatch), "BLOCK",
         std::to_string(options_.blockTime.count()), "STREAMS", shard.store.WakeKey(), lastId},
        options_.blockTime);
    auto [reply, err] = co_await std::move(op);
    if (err || closed_) co_return;  // stopped
    if (wakeLink.generation() != generation) {
      // Wake-ups may have been missed while the connection was down.
      generation = wakeLink.generation();
      wakeups_.WakeAll();
    }
    if (reply.IsError()) {
      // A busy or loading Redis answers so for a while: one line, then
      // reads again soon, less often while it lasts.
      if (refusedWait.count() == 0)
        Logf("cluster: reading wake-ups from Redis failed: {}", OwnText(reply.str));
      refusedWait = std::clamp(refusedWait * 2, kStoreRetryFirst, kStoreRetryMax);
      pause.expires_after(refusedWait);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (refusedWait.count() != 0) {
      // What was stored meanwhile is read on from lastId; deliveries that
      // started meanwhile may have missed their wake-ups.
      refusedWait = std::chrono::milliseconds(0);
      wakeups_.WakeAll();
    }
    if (reply.kind != RedisReply::Kind::kArray) {
      // No news within the block time: should a server have stopped in mid
      // fan-out, the copies it left would wait for the next store.
      SpawnLogged(executor_, FanOutLeftovers(shard), "fan-out");
      continue;
    }
    for (RedisReply& stream : reply.elements) {
      if (stream.elements.size() < 2) continue;
      RedisReply& entries = stream.elements[1];
      // A full batch: this reader may be behind the cap, and missed entries
      // cannot be told apart; every idle delivery looks once more.
      if (entries.elements.size() >= options_.readBatch) wakeups_.WakeAll();
      for (RedisReply& entry : entries.elements) {
        if (entry.elements.size() < 2) continue;
        lastId = entry.elements[0].str;
        const auto& fields = entry.elements[1].elements;
        for (size_t i = 0; i + 1 < fields.size(); i += 2) wakeups_.Wake(fields[i + 1].str);
      }
    }
  }
}

asio::awaitable<pubsub::PersistentStore::Joined> RedisPersistentStore::Join(
    const std::string& id, const std::string& type, pubsub::StopSignal& stop) {
  auto self = shared_from_this();
  // Known from now until Left, so a shard that loses its data meanwhile
  // has this one subscribed again too.
  std::string token = fmt::format("{}:{}", origin_, ++nextToken_);
  connected_[{id, type}].insert(token);
  auto subscribe = SubscribeOnShard(id, type, &stop);
  if (Error err = co_await std::move(subscribe)) co_return Joined{err, std::move(token)};
  co_return Joined{Error(), std::move(token)};
}

void RedisPersistentStore::Left(const std::string& id, const std::string& type,
                                const std::string& token) {
  gone_.erase(token);
  unconfirmed_.erase(token);
  auto it = connected_.find({id, type});
  if (it == connected_.end()) return;
  it->second.erase(token);
  if (it->second.empty()) connected_.erase(it);
}

asio::awaitable<Error> RedisPersistentStore::SubscribeOnShard(const std::string& id,
                                                              const std::string& type,
                                                              pubsub::StopSignal* stop) {
  auto self = shared_from_this();
  asio::steady_timer retry(executor_);
  const bool tracked = options_.forgetIdsAfter > Duration::zero();
  RedisStore& store = ShardOfId(id).store;
  for (std::chrono::milliseconds wait = kStoreRetryFirst;;
       wait = std::min(wait * 2, kStoreRetryMax)) {
    // Each awaited from a named local: GCC 12 destroys the result of a
    // conditional over two co_awaits twice, and the error's text with it.
    Error err;
    if (tracked) {
      auto seen = store.Seen(id, type, true);
      err = co_await std::move(seen);
    } else {
      auto subscribe = store.Subscribe(id, type);
      err = co_await std::move(subscribe);
    }
    if (!err) co_return Error();
    // Redis busy or loading: the connection waits for it rather than
    // receiving nothing for good.
    if (!IsTransientReply(err.text()) || (stop && stop->IsSet()) || closed_) co_return err;
    retry.expires_after(wait);
    co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> RedisPersistentStore::SubscribeAgain(Shard& shard) {
  auto self = shared_from_this();
  std::vector<std::pair<std::string, std::string>> ids;
  for (const auto& [idAndType, tokens] : connected_) {
    if (ShardOf(idAndType.first, shards_.size()) == shard.index) ids.push_back(idAndType);
  }
  Logf(
      "cluster: Redis at {} came back without its data (another data set than before): the "
      "messages waiting there for its ids are lost; subscribing the {} id(s) connected here "
      "again",
      OwnText(shard.where), ids.size());
  size_t subscribed = 0;
  size_t closed = 0;
  std::string failed;
  for (const auto& [id, type] : ids) {
    auto subscribe = SubscribeOnShard(id, type, nullptr);
    Error err = co_await std::move(subscribe);
    if (closed_) co_return;
    if (!err) {
      ++subscribed;
      continue;
    }
    if (!failed.empty()) failed += ", ";
    failed += fmt::format("'{}' for '{}' ({})", id, type, err.text());
    // Those connected now (one that left meanwhile is gone already).
    auto connections = connected_.find({id, type});
    if (connections == connected_.end()) continue;
    for (const std::string& token : connections->second) {
      if (gone_.insert(token).second) ++closed;
    }
    wakeups_.Wake(id);
  }
  Logf("cluster: {} subscription(s) of ids connected here were made again on Redis at {}",
       subscribed, OwnText(shard.where));
  if (!failed.empty()) {
    // Left as they are, they would receive nothing new and never know it.
    Logf(
        "cluster: these ids could not be subscribed again on Redis at {}; their {} "
        "connection(s) here are closed (1012) so that they come back: {}",
        OwnText(shard.where), closed, ClientValue(failed));
  }
  // Their lists are new: every delivery looks again.
  wakeups_.WakeAll();
}

Duration RedisPersistentStore::stillHereEvery() const { return options_.forgetIdsAfter / 4; }

asio::awaitable<void> RedisPersistentStore::StillHere(const std::string& id,
                                                      const std::string& type) {
  auto self = shared_from_this();
  co_await ShardOfId(id).store.Seen(id, type, false);
}

asio::awaitable<void> RedisPersistentStore::ForgetIdleIds(Shard& shard) {
  auto self = shared_from_this();
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options_.forgetIdsAfter);
  const Duration every = std::clamp<Duration>(
      options_.forgetIdsAfter / 4, std::chrono::milliseconds(100), std::chrono::minutes(1));
  asio::steady_timer next(executor_);
  while (!closed_) {
    next.expires_after(every);
    co_await next.async_wait(asio::as_tuple(asio::use_awaitable));
    uint64_t forgotten = 0;
    // Small batches, each its own script, until no more are due.
    while (!closed_) {
      RedisStore::Forgetting step = co_await shard.store.ForgetIdle(limit, kForgetBatch);
      if (step.err) break;
      forgotten += step.forgotten;
      if (step.lookedAt < kForgetBatch) break;
    }
    if (forgotten > 0) {
      Logf(
          "{} subscription(s) of ids with no connection for {}s and no message waiting were "
          "removed",
          forgotten,
          std::chrono::duration_cast<std::chrono::seconds>(options_.forgetIdsAfter).count());
    }
  }
}

}  // namespace quivane::cluster
