// Persistent delivery over Redis. A delivery run is two scripts: take the
// id's lease and its oldest live messages, then, once the writer has written
// them to the socket, remove their keys from the id's list and release the
// lease. A server that dies between the two leaves the keys in the list and
// its lease expiring, so the id's next delivery, on any server, sends what
// was not written.
#include "cluster/redis_delivery.h"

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
                                            std::vector<std::string>{})),
      storeRetry_(executor) {}

asio::awaitable<void> RedisDelivery::Open() {
  if (Error err = co_await store_.Start()) LogFatal("{}", err);
  if (Error err = co_await wakeLink_->Start()) LogFatal("{}", err);
  SpawnLogged(executor_, ReadWakeUps(), "wake-up reader");
  if (options_.forgetIdsAfter > Duration::zero()) {
    SpawnLogged(executor_, ForgetIdleIds(), "idle-id limit");
  }
  // Copies queued by a server that stopped in mid fan-out.
  SpawnLogged(executor_, FanOutLeftovers(), "fan-out");
}

bool RedisDelivery::HasStoreRoom() const {
  return waitingStores_.size() + inFlightStores_ < options_.maxWaitingStores &&
         waitingStoreBytes_ < options_.maxWaitingStoreBytes;
}

asio::awaitable<void> RedisDelivery::Store(const pubsub::Event& event) {
  waitingStores_.push_back({event.type, event.data});
  waitingStoreBytes_ += event.data->size();
  if (!storing_) {
    storing_ = true;
    SpawnLogged(executor_, StoreWaiting(), "store");
  }
  if (HasStoreRoom()) co_return;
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
    inFlightStores_ = group.size();
    size_t groupBytes = 0;
    for (const auto& event : group) groupBytes += event.payload->size();

    const uint64_t groupNumber = ++storedGroups_;
    const auto started = std::chrono::steady_clock::now();
    std::chrono::milliseconds retryAfter = kStoreRetryFirst;
    RedisStore::StoreOutcome outcome;
    for (;;) {
      outcome = co_await store_.Store(group, groupNumber);
      if (outcome.kind == RedisStore::StoreOutcome::kTooLarge && !closed_) {
        // Sending it again would only have Redis cut the connection again:
        // the messages larger than it takes go, the others are stored.
        DropTooLarge(group, groupBytes);
        if (group.empty()) break;
        continue;
      }
      if (outcome.kind != RedisStore::StoreOutcome::kNotNow || closed_) break;
      // Redis did not run the script: the group waits, and with it (once
      // the waiting limits are reached) the publishers, as while Redis is
      // away; the same group number keeps a second run from storing twice.
      if (!storeNotNowLogged_) {
        Logf("cluster: Redis cannot store messages now: {}; publishers wait and the store is "
             "tried again",
             OwnText(outcome.reason));
        storeNotNowLogged_ = true;
      }
      storeRetry_.expires_after(retryAfter);
      co_await storeRetry_.async_wait(asio::as_tuple(asio::use_awaitable));
      retryAfter = std::min(retryAfter * 2, kStoreRetryMax);
    }
    // Given up by the shutdown: Flush counts it as not stored.
    if (closed_ && outcome.kind != RedisStore::StoreOutcome::kStored) break;
    if (outcome.kind == RedisStore::StoreOutcome::kStored) {
      // Stored for good; the group stays in flight (holding publishers back
      // as before) until its copies reached the ids' lists.
      fanningOut_ = true;
      co_await FanOutThrough(outcome.last);
      fanningOut_ = false;
      if (closed_) break;
    }
    inFlightStores_ = 0;
    waitingStoreBytes_ -= groupBytes;
    if (storeNotNowLogged_ && outcome.kind == RedisStore::StoreOutcome::kStored) {
      Logf("cluster: Redis stores messages again");
      storeNotNowLogged_ = false;
    }
    const bool refused = outcome.kind != RedisStore::StoreOutcome::kStored;
    // (An empty group: all of it was too large, counted already.)
    if (Metrics* metrics = options_.metrics; metrics && !group.empty()) {
      metrics->storeWriteSeconds.Observe(SecondsSince(started));
      auto& counter = refused ? metrics->storeWriteErrors : metrics->storeMessagesWritten;
      counter.Increment(static_cast<double>(group.size()));
    }
    if (refused && !group.empty()) {
      Logf("cluster: {} message(s) were not stored: {}", group.size(), OwnText(outcome.reason));
    }
    if (storeRoomWaiter_ && HasStoreRoom()) {
      auto handler = std::move(*storeRoomWaiter_);
      storeRoomWaiter_.reset();
      asio::post(executor_, std::move(handler));
    }
  }
  storing_ = false;
}

asio::awaitable<void> RedisDelivery::FanOutThrough(uint64_t last) {
  std::chrono::milliseconds retryAfter = kStoreRetryFirst;
  bool logged = false;
  asio::steady_timer retry(executor_);
  while (!closed_) {
    RedisStore::FanOutStep step = co_await store_.FanOut();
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

asio::awaitable<void> RedisDelivery::FanOutLeftovers() {
  auto self = shared_from_this();
  if (fanningOutLeftovers_) co_return;
  fanningOutLeftovers_ = true;
  co_await FanOutThrough(std::numeric_limits<uint64_t>::max());
  fanningOutLeftovers_ = false;
}

void RedisDelivery::DropTooLarge(std::vector<RedisStore::TypedPayload>& group, size_t& groupBytes) {
  const uint64_t limit = store_.maxBulkLength();
  std::erase_if(group, [&](const RedisStore::TypedPayload& event) {
    if (event.payload->size() <= limit) return false;
    Logf("cluster: a message of type '{}' was not stored: its {} bytes are more than Redis takes "
         "(proto-max-bulk-len {})",
         ClientValue(event.type), event.payload->size(), limit);
    groupBytes -= event.payload->size();
    waitingStoreBytes_ -= event.payload->size();
    --inFlightStores_;
    if (options_.metrics) options_.metrics->storeWriteErrors.Increment();
    return true;
  });
}

asio::awaitable<void> RedisDelivery::Flush(std::chrono::nanoseconds limit) {
  auto self = shared_from_this();
  asio::steady_timer poll(executor_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while ((storing_ || runsInHand_ > 0) && !closed_ && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (storing_) {
    // A group in fan-out is in Redis: any server's fan-out finishes it.
    const size_t inFlight = fanningOut_ ? 0 : inFlightStores_;
    const size_t lost = waitingStores_.size() + inFlight;
    Logf(
        "cluster: the shutdown could not wait longer for Redis: {} message(s) were not stored "
        "({} in the group under way, {} waiting)",
        lost, inFlight, waitingStores_.size());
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
  storeRetry_.cancel();
  store_.Stop();
  wakeLink_->Stop();
  wakeups_.WakeAll();
}

asio::awaitable<void> RedisDelivery::RenewWhile(std::shared_ptr<asio::steady_timer> timer,
                                                std::string subscriberId, std::string token,
                                                std::shared_ptr<bool> leaseLost) {
  auto self = shared_from_this();
  const Duration every = store_.leaseTime() / 3;
  // A renewal Redis did not answer (BUSY, a lost connection) is asked again
  // soon: the lease is still ours until it expires.
  const Duration retry = std::max<Duration>(store_.leaseTime() / 20, std::chrono::milliseconds(1));
  Duration wait = every;
  for (;;) {
    timer->expires_after(wait);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || closed_) co_return;  // the hand-over ended
    RedisStore::Renewal renewal = co_await store_.RenewLease(subscriberId, token);
    if (timer->expiry() == asio::steady_timer::time_point::min()) co_return;  // ended meanwhile
    if (renewal == RedisStore::Renewal::kLost) {
      *leaseLost = true;
      co_return;
    }
    wait = renewal == RedisStore::Renewal::kRenewed ? every : retry;
  }
}

asio::awaitable<RedisDelivery::Step> RedisDelivery::DeliverRun(const std::string& subscriberId,
                                                               const std::string& token,
                                                               pubsub::SubscriberWriter& writer,
                                                               size_t maxMessages) {
  SubscriberLocks::Guard turn = co_await turns_.Lock(subscriberId);
  const auto started = std::chrono::steady_clock::now();
  // Counted from before the lease is taken until the acknowledgement is
  // answered: the shutdown waits for such runs (see Flush), or what was
  // written would be sent again by the id's next delivery.
  ++runsInHand_;
  struct InHand {
    size_t& count;
    ~InHand() { --count; }
  } inHand{runsInHand_};
  RedisStore::Run run = co_await store_.TakeRun(subscriberId, token, maxMessages);
  // Redis busy or loading: asked again after a wait, as no wake-up comes
  // for a list that is not empty.
  if (run.err) co_return Step::kFailed;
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
  auto leaseLost = std::make_shared<bool>(false);
  SpawnLogged(executor_, RenewWhile(renewal, subscriberId, token, leaseLost), "lease renewal");
  // Only what reached the socket leaves the list: a message taken but not
  // written when the connection ends waits for the id's next connection,
  // on this server or another. A delivery whose lease went to another
  // (Redis answered no renewal for the whole lease time) hands over no
  // more: the other delivers the rest.
  auto writeRun = writer.WriteRun(run.messages, [leaseLost] { return !*leaseLost; });
  const size_t written = co_await std::move(writeRun);
  renewal->cancel();
  renewal->expires_at(asio::steady_timer::time_point::min());
  const bool disconnected = written < run.messages.size();
  // Up to the first message not written; keys of messages that expired
  // within the run go too.
  const uint64_t through = disconnected ? run.messages[written].number - 1 : run.last;
  Error acknowledged = co_await store_.AcknowledgeThrough(subscriberId, through, token);
  // Redis busy or loading: asked again (it is safe to run twice), or the
  // id's next delivery would send the run again.
  asio::steady_timer retry(executor_);
  for (std::chrono::milliseconds wait = kStoreRetryFirst;
       acknowledged == errRedisNotNow && !closed_; wait = std::min(wait * 2, kStoreRetryMax)) {
    retry.expires_after(wait);
    co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
    acknowledged = co_await store_.AcknowledgeThrough(subscriberId, through, token);
  }
  if (options_.metrics && written > 0 && !acknowledged) {
    options_.metrics->storeDeliverySeconds.Observe(SecondsSince(started));
    options_.metrics->storeMessagesDelivered.Increment(static_cast<double>(written));
  }
  if (acknowledged == errLeaseLost || *leaseLost) {
    Logf("cluster: the delivery lease of subscriber '{}' expired during a run (Redis answered "
         "no renewal in time); the run stopped, and {} message(s) written here may be sent again "
         "by the delivery that took the lease",
         ClientValue(subscriberId), written);
  }
  if (disconnected && !*leaseLost) co_return Step::kDisconnected;
  if (acknowledged) co_return Step::kFailed;
  co_return run.messages.empty() ? Step::kStale : Step::kDelivered;
}

void RedisDelivery::WakeDeliveries(const std::string& subscriberId) {
  wakeups_.Wake(subscriberId);
}

asio::awaitable<void> RedisDelivery::ReadWakeUps() {
  auto self = shared_from_this();
  // What is appended from now on: the deliveries look at their lists when
  // they start, so nothing earlier is needed. Read from the stream's last
  // entry now, not with "$" in each read: "$" would skip what comes between
  // two reads until the first entry is read.
  std::string lastId;
  asio::steady_timer pause(executor_);
  std::chrono::milliseconds refusedWait{0};
  while (lastId.empty() && !closed_) {
    auto op = wakeLink_->Command({"XREVRANGE", store_.WakeKey(), "+", "-", "COUNT", "1"});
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
  uint64_t generation = wakeLink_->generation();
  while (!closed_) {
    auto op = wakeLink_->Command(
        {"XREAD", "COUNT", std::to_string(options_.readBatch), "BLOCK",
         std::to_string(options_.blockTime.count()), "STREAMS", store_.WakeKey(), lastId},
        options_.blockTime);
    auto [reply, err] = co_await std::move(op);
    if (err || closed_) co_return;  // stopped
    if (wakeLink_->generation() != generation) {
      // Wake-ups may have been missed while the connection was down.
      generation = wakeLink_->generation();
      wakeups_.WakeAll();
    }
    if (reply.IsError()) {
      // A busy or loading Redis answers so for a while: one line, then
      // reads again soon, less often while it lasts.
      if (refusedWait.count() == 0) Logf("cluster: reading wake-ups from Redis failed: {}", OwnText(reply.str));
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
      SpawnLogged(executor_, FanOutLeftovers(), "fan-out");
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
        for (size_t i = 0; i + 1 < fields.size(); i += 2) WakeDeliveries(fields[i + 1].str);
      }
    }
  }
}

asio::awaitable<void> RedisDelivery::Deliver(std::shared_ptr<void> keepAlive, pubsub::StopSignal& stop,
                                             std::shared_ptr<pubsub::SubscriberWriter> writer,
                                             std::string subscriberId, std::string messageType) {
  auto self = shared_from_this();
  asio::steady_timer retry(executor_);
  const Duration forgetAfter = options_.forgetIdsAfter;
  const bool tracked = forgetAfter > Duration::zero();
  for (std::chrono::milliseconds wait = kStoreRetryFirst;; wait = std::min(wait * 2, kStoreRetryMax)) {
    Error err = tracked ? co_await store_.Seen(subscriberId, messageType, true)
                        : co_await store_.Subscribe(subscriberId, messageType);
    if (!err) break;
    // Redis busy or loading: the connection waits for it rather than
    // receiving nothing for good.
    if (!IsTransientReply(err.text()) || stop.IsSet() || closed_) {
      // "susbcribing" is misspelled on purpose: log searches match the exact text.
      Logf("error susbcribing '{}' for messageType '{}'", ClientValue(subscriberId),
           ClientValue(messageType));
      co_return;
    }
    retry.expires_after(wait);
    co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  const std::string token = fmt::format("{}:{}", origin_, ++nextToken_);

  pubsub::DeliveryWakeups::Watch watch(wakeups_, subscriberId, executor_, stop);
  const Duration pause = options_.interval / 2;
  // With pacing, one message per pause; without, runs.
  const size_t maxRun = pause > Duration::zero() ? 1 : std::max<size_t>(options_.runMessages, 1);

  // With the idle-id limit the id is marked seen several times per limit
  // while connected, so no server unsubscribes it meanwhile.
  const Duration seenEvery = forgetAfter / 4;
  auto lastSeen = std::chrono::steady_clock::now();
  std::chrono::milliseconds failedWait{0};
  while (!stop.IsSet() && !closed_) {
    if (tracked && std::chrono::steady_clock::now() - lastSeen >= seenEvery) {
      lastSeen = std::chrono::steady_clock::now();
      co_await store_.Seen(subscriberId, messageType, false);
    }
    const uint64_t wakeUpsBefore = watch.wakeUps();
    Step step = co_await DeliverRun(subscriberId, token, *writer, maxRun);
    if (step == Step::kStale) continue;
    if (step == Step::kFailed) {
      failedWait = std::clamp(failedWait * 2, kStoreRetryFirst, kStoreRetryMax);
      co_await watch.Pause(failedWait);
      continue;
    }
    failedWait = std::chrono::milliseconds(0);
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
    Duration sleep = std::max<Duration>(options_.idlePoll, pause);
    if (tracked) sleep = std::min(sleep, seenEvery);
    co_await watch.SleepUntilWoken(wakeUpsBefore, sleep);
  }
  // The limit counts from now.
  if (tracked && !closed_) co_await store_.Seen(subscriberId, messageType, false);
}

asio::awaitable<void> RedisDelivery::ForgetIdleIds() {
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
      RedisStore::Forgetting step = co_await store_.ForgetIdle(limit, kForgetBatch);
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
