// Persistent mode, whatever the storage: the dispatcher's events wait in
// order and go to the storage in groups, and each subscriber connection's
// delivery task moves the messages waiting for its id into the connection's
// writer, in runs removed from the id's queue only once written.
#include "persistent/persistent_engine.h"

#include <algorithm>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/log_text.h"
#include "base/spawn.h"

namespace quivane::pubsub {

namespace asio = boost::asio;
using Duration = std::chrono::nanoseconds;

namespace {

// A storage that failed a run is asked again after these waits, doubling:
// soon after a short hiccup, without hammering one that stays unable.
constexpr std::chrono::milliseconds kFailedRetryFirst{50};
constexpr std::chrono::milliseconds kFailedRetryMax{2000};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

PersistentEngine::PersistentEngine(asio::any_io_executor executor, EngineOptions options,
                                   std::shared_ptr<PersistentStore> store)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      store_(std::move(store)),
      flushWait_(executor_) {}

void PersistentEngine::WakeFlush() { flushWait_.cancel(); }

asio::awaitable<void> PersistentEngine::Open() {
  auto self = shared_from_this();
  co_await store_->Open();
}

bool PersistentEngine::HasStoreRoom() const {
  size_t events = waitingStores_.size();
  size_t bytes = waitingStoreBytes_;
  if (options_.countGroupInFlight) {
    events += inFlightStores_;
    bytes += inFlightStoreBytes_;
  }
  return events < options_.maxWaitingStores && bytes < options_.maxWaitingStoreBytes;
}

void PersistentEngine::ReleaseHeldPublishersIfRoom() {
  while (!heldPublishers_.empty() && (HasStoreRoom() || stopped_)) {
    heldPublishers_.front()->Done();
    heldPublishers_.pop_front();
  }
}

asio::awaitable<void> PersistentEngine::Store(const Event& event) {
  waitingStores_.push_back(event);
  waitingStoreBytes_ += event.data->size();
  if (!storing_ && !stopped_) {
    storing_ = true;
    SpawnLogged(executor_, StoreWaiting(), "store");
  }
  if (!event.receipt) co_return;
  // Stopped: it waits for Close, and its publisher does not.
  if (stopped_) {
    event.receipt->Done();
  } else if (!options_.holdPublishers && event.receipt->roomOnly) {
    // Its publisher reads on at once while there is room; beyond the
    // limits it waits until the storage has taken enough (so while the
    // storage is away, each publisher has at most this one event here).
    // Other receipts are done once the event is stored.
    if (HasStoreRoom()) {
      event.receipt->Done();
    } else {
      heldPublishers_.push_back(event.receipt);
    }
  }
  co_return;
}

asio::awaitable<void> PersistentEngine::StoreWaiting() {
  auto self = shared_from_this();
  while (!waitingStores_.empty() && !stopped_) {
    std::vector<Event> group;
    if (options_.maxStoreGroup == 0 || waitingStores_.size() <= options_.maxStoreGroup) {
      group.swap(waitingStores_);
    } else {
      const auto end = waitingStores_.begin() + static_cast<ptrdiff_t>(options_.maxStoreGroup);
      group.assign(std::make_move_iterator(waitingStores_.begin()), std::make_move_iterator(end));
      waitingStores_.erase(waitingStores_.begin(), end);
    }
    size_t groupBytes = 0;
    for (const Event& event : group) groupBytes += event.data->size();
    inFlightStores_ = group.size();
    inFlightStoreBytes_ = groupBytes;
    inFlightInStorage_ = false;
    waitingStoreBytes_ -= groupBytes;
    ReleaseHeldPublishersIfRoom();

    const auto started = std::chrono::steady_clock::now();
    auto storeGroup = store_->StoreGroup(group, inFlightInStorage_);
    const GroupOutcome outcome = co_await std::move(storeGroup);
    // Stored, or never will be: the publishers waiting for it read on.
    if (outcome.failed == 0 && !outcome.givenUp) {
      for (const Event& event : group) {
        if (event.receipt) event.receipt->stored = true;
      }
    }
    ReleasePublishers(group);
    // Given up by the shutdown: Flush counts what is not in the storage.
    if (outcome.givenUp) break;
    inFlightStores_ = 0;
    inFlightStoreBytes_ = 0;
    if (Metrics* metrics = options_.metrics; metrics && outcome.stored + outcome.failed > 0) {
      metrics->storeWriteSeconds.Observe(SecondsSince(started));
      if (outcome.stored > 0) {
        metrics->storeMessagesWritten.Increment(static_cast<double>(outcome.stored));
      }
      if (outcome.failed > 0) {
        metrics->storeWriteErrors.Increment(static_cast<double>(outcome.failed));
      }
    }
    ReleaseHeldPublishersIfRoom();
  }
  storing_ = false;
  WakeFlush();
}

asio::awaitable<void> PersistentEngine::Flush(std::chrono::nanoseconds limit) {
  auto self = shared_from_this();
  // Woken when the store loop ends, when the last run in hand is
  // acknowledged, and by Stop; otherwise it waits out the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  flushWait_.expires_at(deadline);
  while ((storing_ || runsInHand_ > 0) && !stopped_ &&
         std::chrono::steady_clock::now() < deadline) {
    co_await flushWait_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!stopped_) {
    auto drain = store_->Drain(deadline);
    co_await std::move(drain);
  }
  if (storing_) {
    store_->LogNotStored(inFlightInStorage_ ? 0 : inFlightStores_, waitingStores_.size());
  } else {
    store_->LogNotStored(0, 0);
  }
}

asio::awaitable<Error> PersistentEngine::CheckStore() {
  auto self = shared_from_this();
  co_return co_await store_->Check();
}

asio::awaitable<void> PersistentEngine::RefreshWaitingKeys() {
  auto self = shared_from_this();
  co_await store_->RefreshWaitingKeys();
}

void PersistentEngine::ReleasePublishers(const std::vector<Event>& events) {
  for (const Event& event : events) {
    if (event.receipt) event.receipt->Done();
  }
}

void PersistentEngine::Stop() {
  stopped_ = true;
  // Nothing more is stored: publishers held for their messages go on (to
  // their connections' end).
  ReleasePublishers(waitingStores_);
  ReleaseHeldPublishersIfRoom();
  WakeFlush();
  store_->Stop();
  store_->wakeups().WakeAll();
}

void PersistentEngine::Close() {
  stopped_ = true;
  store_->Stop();
  store_->Close(waitingStores_);
  ReleasePublishers(waitingStores_);
  ReleaseHeldPublishersIfRoom();
  waitingStores_.clear();
  waitingStoreBytes_ = 0;
  store_->wakeups().WakeAll();
}

asio::awaitable<PersistentEngine::Step> PersistentEngine::DeliverRun(
    const std::string& subscriberId, const std::string& token, SubscriberWriter& writer,
    size_t maxMessages) {
  // A run leaves the queue only once written, so a second delivery of this
  // id must wait for this one; otherwise both would hand over the same
  // messages.
  SubscriberLocks::Guard turn = co_await turns_.Lock(subscriberId);
  const auto started = std::chrono::steady_clock::now();
  // Counted from before the run is taken until its acknowledgement is
  // answered: the shutdown waits for such runs (see Flush), or what was
  // written would be sent again by the id's next delivery.
  ++runsInHand_;
  struct InHand {
    PersistentEngine& engine;
    ~InHand() {
      if (--engine.runsInHand_ == 0) engine.WakeFlush();
    }
  } inHand{*this};
  auto take = store_->TakeRun(subscriberId, token, maxMessages);
  TakenRun run = co_await std::move(take);
  switch (run.kind) {
    case TakenRun::kFailed:
      co_return Step::kFailed;
    case TakenRun::kGone:
      co_return Step::kGone;
    case TakenRun::kBusy:
      co_return Step::kBusy;
    case TakenRun::kEmpty:
      co_return Step::kIdle;
    case TakenRun::kStale:
      co_return Step::kStale;
    case TakenRun::kMessages:
      break;
  }
  // Only what reached the socket leaves the queue: a message taken but not
  // written when the connection ends waits for the id's next connection. A
  // run whose hold went to another delivery is handed over no further: the
  // other delivers the rest.
  std::function<bool()> mayGoOn;
  if (run.hold) mayGoOn = [hold = run.hold] { return !hold->Lost(); };
  auto writeRun = writer.WriteRun(run.messages, std::move(mayGoOn));
  const size_t written = co_await std::move(writeRun);
  if (run.hold) run.hold->End();
  const bool disconnected = written < run.messages.size();
  // Up to the first message not written; positions of messages that
  // expired within the run go too.
  const uint64_t through = disconnected ? run.messages[written].position - 1 : run.last;
  auto acknowledge = store_->AcknowledgeThrough(subscriberId, token, run, through, written);
  const Error acknowledged = co_await std::move(acknowledge);
  if (options_.metrics && written > 0 && !acknowledged) {
    options_.metrics->storeDeliverySeconds.Observe(SecondsSince(started));
    options_.metrics->storeMessagesDelivered.Increment(static_cast<double>(written));
  }
  const bool lost = run.hold && run.hold->Lost();
  if (disconnected && !lost) co_return Step::kDisconnected;
  if (acknowledged) co_return Step::kFailed;
  co_return run.messages.empty() ? Step::kStale : Step::kDelivered;
}

asio::awaitable<void> PersistentEngine::Deliver(std::shared_ptr<void> keepAlive, StopSignal& stop,
                                                std::shared_ptr<SubscriberWriter> writer,
                                                std::string subscriberId, std::string messageType) {
  auto self = shared_from_this();
  std::string token;
  struct Departure {
    PersistentStore& store;
    const std::string& id;
    const std::string& type;
    const std::string& token;
    ~Departure() { store.Left(id, type, token); }
  } departure{*store_, subscriberId, messageType, token};
  auto join = store_->Join(subscriberId, messageType, stop);
  const PersistentStore::Joined joined = co_await std::move(join);
  token = joined.token;
  if (joined.err) {
    // "susbcribing" is misspelled on purpose: log searches match the exact text.
    if (!joined.told) {
      Logf("error susbcribing '{}' for messageType '{}': {}", ClientValue(subscriberId),
           ClientValue(messageType), joined.err);
    }
    co_return;
  }

  DeliveryWakeups::Watch watch(store_->wakeups(), subscriberId, executor_, stop);
  const Duration pause = options_.interval / 2;
  // With pacing, one message per pause; without, runs.
  const size_t maxRun = pause > Duration::zero() ? 1 : std::max<size_t>(options_.runMessages, 1);
  const Duration stillHereEvery = store_->stillHereEvery();
  const bool saysStillHere = stillHereEvery > Duration::zero();
  auto saidStillHere = std::chrono::steady_clock::now();
  std::chrono::milliseconds failedWait{0};
  while (!stop.IsSet() && !stopped_) {
    if (saysStillHere && std::chrono::steady_clock::now() - saidStillHere >= stillHereEvery) {
      saidStillHere = std::chrono::steady_clock::now();
      co_await store_->StillHere(subscriberId, messageType);
    }
    const uint64_t wakeUpsBefore = watch.wakeUps();
    const Step step = co_await DeliverRun(subscriberId, joined.token, *writer, maxRun);
    if (step == Step::kStale) continue;
    if (step == Step::kFailed) {
      failedWait = std::clamp(failedWait * 2, kFailedRetryFirst, kFailedRetryMax);
      co_await watch.Pause(failedWait);
      continue;
    }
    failedWait = std::chrono::milliseconds(0);
    if (step == Step::kDisconnected) {
      Logf("Subscriber '{}' disconnected", ClientValue(subscriberId));
      break;
    }
    if (step == Step::kGone) {
      // The store logged why. 1012 (service restart): the client comes back
      // at once, and its new connection subscribes anew.
      asio::post(writer->executor(),
                 [writer] { writer->SendCloseFrame(uint16_t{1012}, /*awaitAnswer=*/true); });
      break;
    }
    if (step == Step::kDelivered || step == Step::kBusy) {
      const Duration wait =
          step == Step::kBusy ? std::max<Duration>(pause, options_.busyRetry) : pause;
      if (wait > Duration::zero()) co_await watch.Pause(wait);
      continue;
    }
    // Nothing to deliver: sleep until a key arrives for this id, the stop
    // signal, or the safety-net poll, but never less than the usual pause.
    if (stopped_) break;
    Duration sleep = std::max<Duration>(options_.idlePoll, pause);
    if (saysStillHere) sleep = std::min(sleep, stillHereEvery);
    co_await watch.SleepUntilWoken(wakeUpsBefore, sleep);
  }
  // An idle-id limit counts from now.
  if (saysStillHere && !stopped_) co_await store_->StillHere(subscriberId, messageType);
}

}  // namespace quivane::pubsub
