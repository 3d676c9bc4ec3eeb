// The dispatcher's loop, its numbering, and the hand-over of each event to
// the threads that serve its subscribers.
#include "pubsub/dispatcher.h"

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "pubsub/persistence.h"

namespace quivane::pubsub {

namespace asio = boost::asio;

Dispatcher::Dispatcher(asio::any_io_executor executor, Persistence* store,
                       std::shared_ptr<MessageRelay> relay, HistoryLimits history,
                       std::vector<ThreadLink> threads)
    : executor_(executor),
      store_(store),
      holdPublishers_(store && store->HoldsPublishers()),
      relay_(std::move(relay)),
      threads_(std::move(threads)),
      maxMessageSize_(std::numeric_limits<uint64_t>::max()),
      startedSignal_(executor),
      inbox_(executor) {
  startedSignal_.expires_at(std::chrono::steady_clock::time_point::max());
  if (!store_) {
    const size_t streams = relay_ ? std::max<size_t>(1, relay_->StreamCount()) : 1;
    history.totalBytes /= streams;
    for (size_t i = 0; i < streams; ++i) {
      histories_.push_back(std::make_shared<History>(executor, history));
      histories_.back()->SetEpoch(NewEpoch(), false);
    }
    history_ = histories_.front();
  }
  if (threads_.empty()) {
    ownFanOut_ = std::make_unique<ThreadFanOut>(executor_);
    threads_.push_back(ThreadLink{executor_, ownFanOut_.get()});
  }
  handed_.resize(threads_.size());
  RefreshMaxMessageSize();
}

Dispatcher::~Dispatcher() {
  if (relay_) relay_->Stop();
  for (auto& history : histories_) history->Stop();
}

std::vector<size_t> Dispatcher::StreamsOf(const std::string& type) const {
  if (type != kAllType) return {StreamOf(type)};
  std::vector<size_t> streams(histories_.size());
  for (size_t i = 0; i < streams.size(); ++i) streams[i] = i;
  return streams;
}

uint64_t Dispatcher::PositionEpoch() const {
  if (histories_.size() == 1) return history_->epoch();
  std::vector<uint64_t> epochs;
  for (const auto& history : histories_) epochs.push_back(history->epoch());
  return CombinedEpoch(epochs);
}

uint64_t Dispatcher::NewSubscriberId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> Dispatcher::WhenStarted() {
  if (started_ || inbox_.IsClosed()) co_return;
  co_await startedSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Dispatcher::Close() {
  inbox_.Close();
  startedSignal_.cancel();
  if (relay_) relay_->Stop();
  for (auto& history : histories_) history->Stop();
}

uint64_t Dispatcher::MaxMessageSize() const {
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  if (store_) limit = std::min(limit, store_->MaxMessageSize());
  if (relay_) limit = std::min(limit, relay_->MaxMessageSize());
  return limit;
}

std::optional<std::string> Dispatcher::WouldWait(const std::string& type) {
  // The reasons themselves (LevelDB's error, Redis's address) are for the
  // log and the health check, not for every publisher.
  if (store_ && store_->RefusesWrites()) return "the store cannot take messages now";
  if (relay_ && relay_->Away(type)) return "Redis cannot be reached now";
  return std::nullopt;
}

void Dispatcher::RefreshMaxMessageSize() {
  if (!store_ && !relay_) return;
  maxMessageSize_.store(MaxMessageSize(), std::memory_order_relaxed);
}

asio::awaitable<void> Dispatcher::Run() {
  if (store_) co_await store_->Open();
  if (relay_) {
    // Like a store that cannot open: a cluster that cannot be reached at
    // start ends the process with the reason.
    MessageRelay::Deliver deliver = [this](RelayedMessage message) {
      return Deliver(std::move(message));
    };
    auto start = relay_->Start(std::move(deliver));
    if (Error err = co_await std::move(start)) LogFatal("{}", err);
    // Positions are the cluster's (a subscriber resumes on any server):
    // a history per stream, each under its stream's epoch.
    for (size_t i = 0; i < histories_.size(); ++i) {
      histories_[i]->SetEpoch(relay_->epoch(i), true);
      histories_[i]->SetCoverage(relay_->startKey(i), relay_->startNumber(i));
    }
  }
  RefreshMaxMessageSize();
  started_ = true;
  startedSignal_.cancel();
  for (;;) {
    std::optional<DispatcherItem> item = co_await inbox_.Receive();
    if (!item) co_return;  // closed
    if (auto* registration = std::get_if<Registration>(&*item)) {
      Count(registration->subscriber, registration->tails);
    } else if (store_) {
      const Event& event = std::get<Event>(*item);
      co_await store_->Store(event);
      RefreshMaxMessageSize();  // the store learns Redis's limit as it goes
    } else {
      Event& event = std::get<Event>(*item);
      Record(event);
      FanOut(event);
    }
  }
}

void Dispatcher::Record(Event& event) {
  if (histories_.empty()) return;
  History& history = *histories_[std::min<size_t>(event.stream, histories_.size() - 1)];
  if (event.epoch != 0 && event.epoch != history.epoch()) history.NewStream(event.epoch);
  if (event.lostBefore) history.MarkLoss(*event.lostBefore);
  const History::Appended appended =
      history.Append(event.type, event.data, event.streamKey, event.number);
  event.seq = appended.seq;
  event.ordinal = appended.ordinal;
  if (event.receipt) {
    event.receipt->seq = appended.seq;
    event.receipt->ordinal = appended.ordinal;
    event.receipt->streamKey = event.streamKey;
    event.receipt->number = event.number;
    event.receipt->numbered = true;
    event.receipt->Done();
    // Its publisher's alone (its timer is this thread's): not handed on
    // with the event.
    event.receipt.reset();
  }
}

void Dispatcher::Count(const Subscriber& subscriber, std::vector<HistoryCursor>* tails) {
  // A resuming subscriber that starts now starts after what the histories
  // hold at this turn: everything later reaches it, live or caught up.
  if (tails && subscriber.feed && !histories_.empty()) {
    const std::string* type = subscriber.type == kAllType ? nullptr : &subscriber.type;
    for (size_t stream : StreamsOf(subscriber.type)) {
      tails->push_back(histories_[stream]->Tail(type));
    }
  }
  if (subscriber.type == kAllType) {
    // A new subscriber of "all" replaces every earlier one, wherever it is.
    all_ = AllHolder{subscriber.thread, subscriber.id};
    return;
  }
  std::vector<uint32_t>& counts = typeThreads_[subscriber.type];
  if (counts.empty()) counts.assign(threads_.size(), 0);
  ++counts[subscriber.thread];
}

void Dispatcher::Uncount(const std::string& type, size_t thread, uint64_t id) {
  if (type == kAllType) {
    if (all_ && all_->id == id) all_.reset();
    return;
  }
  auto it = typeThreads_.find(type);
  if (it == typeThreads_.end() || it->second[thread] == 0) return;
  --it->second[thread];
  if (std::all_of(it->second.begin(), it->second.end(), [](uint32_t n) { return n == 0; })) {
    typeThreads_.erase(it);
  }
}

void Dispatcher::FanOut(const Event& event) {
  const std::vector<uint32_t>* counts = nullptr;
  if (event.type != kAllType) {
    if (auto it = typeThreads_.find(event.type); it != typeThreads_.end()) counts = &it->second;
  }
  if (!counts && !all_) return;
  auto handedTo = [&](size_t thread) -> std::optional<HandedEvent> {
    const uint64_t allId = all_ && all_->thread == thread ? all_->id : 0;
    if (allId == 0 && !(counts && (*counts)[thread] > 0)) return std::nullopt;
    HandedEvent handed{event, allId};
    // The receipt belongs to the publisher's side, on this thread.
    handed.event.receipt.reset();
    if (!histories_.empty()) {
      handed.epoch = PositionEpoch();
      handed.streamPositions = history_->streamPositions();
      handed.lastLossSeq =
          histories_[std::min<size_t>(event.stream, histories_.size() - 1)]->lastLossSeq();
    }
    return handed;
  };
  // The other threads first: the flush of the turn's batches is then
  // posted ahead of this thread's own writes, and those threads write in
  // parallel with them instead of after.
  for (size_t thread = 1; thread < threads_.size(); ++thread) {
    std::optional<HandedEvent> handed = handedTo(thread);
    if (!handed) continue;
    handed_[thread].push_back(std::move(*handed));
    if (!flushPosted_) {
      flushPosted_ = true;
      asio::post(executor_, [this] { FlushHanded(); });
    }
  }
  // The dispatcher's own thread: in this very turn, as with one thread.
  if (std::optional<HandedEvent> handed = handedTo(0)) threads_[0].fanOut->Deliver(*handed);
}

void Dispatcher::FlushHanded() {
  flushPosted_ = false;
  // Hands from this thread arrive in order, so each thread sees the
  // events in the dispatcher's order; a thread that has not yet taken the
  // last batch takes this one with it, without another wake-up.
  for (size_t thread = 1; thread < threads_.size(); ++thread) {
    if (!handed_[thread].empty()) threads_[thread].fanOut->Hand(handed_[thread]);
  }
}

bool Dispatcher::TryPublish(Event& event) {
  // A store that holds publishers only beyond its limits takes an event
  // without a receipt while it has room.
  return !relay_ && (!holdPublishers_ || (store_ && store_->HasRoom())) && TryTake(event);
}

bool Dispatcher::PublishesNow() const {
  return !relay_ && !store_ && inbox_.HasWaitingReceiver() && inbox_.WaitingSenders() == 0;
}

bool Dispatcher::TryPublishNow(Event& event) {
  if (!PublishesNow()) return false;
  Record(event);
  FanOut(event);
  return true;
}

asio::awaitable<void> Dispatcher::Publish(Event event) {
  if (relay_) {
    // The relay learns the cluster's limit as it goes; publishers on every
    // thread read it from here.
    RefreshMaxMessageSize();
    auto op =
        relay_->Publish(std::move(event.type), std::move(event.data), std::move(event.receipt));
    co_await std::move(op);
    RefreshMaxMessageSize();
    co_return;
  }
  if (holdPublishers_) {
    auto receipt = std::make_shared<StoreReceipt>(executor_);
    receipt->roomOnly = true;
    event.receipt = receipt;
    DispatcherItem wrapped(std::move(event));
    // Refused once the dispatcher is closed: nothing to wait for then.
    auto send = inbox_.Send(std::move(wrapped));
    if (co_await std::move(send)) co_await receipt->Wait();
    RefreshMaxMessageSize();
    co_return;
  }
  DispatcherItem wrapped(std::move(event));
  auto send = inbox_.Send(std::move(wrapped));
  co_await std::move(send);
}

asio::awaitable<bool> Dispatcher::Send(Event event) {
  DispatcherItem wrapped(std::move(event));
  auto send = inbox_.Send(std::move(wrapped));
  co_return co_await std::move(send);
}

asio::awaitable<std::optional<Dispatcher::Refused>> Dispatcher::TakeBatch(
    std::vector<Event> events) {
  RefreshMaxMessageSize();
  for (Event& event : events) {
    if (const uint64_t limit = MaxMessageSize(); event.data->size() > limit) {
      co_return Refused{event.data->size(), limit};
    }
    if (TryPublish(event)) continue;
    auto publish = Publish(std::move(event));
    co_await std::move(publish);
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Dispatcher::Refused>> Dispatcher::PublishBatch(
    std::vector<Event> events) {
  auto take = TakeBatch(std::move(events));
  auto hop = asio::co_spawn(executor_, std::move(take), asio::use_awaitable);
  co_return co_await std::move(hop);
}

asio::awaitable<std::vector<HistoryCursor>> Dispatcher::TakeRegistration(Subscriber subscriber) {
  std::vector<HistoryCursor> tails;
  if (started_ && !store_ && !inbox_.IsClosed()) {
    Count(subscriber, &tails);
    co_return tails;
  }
  DispatcherItem item(Registration{std::move(subscriber), &tails});
  auto send = inbox_.Send(std::move(item));
  co_await std::move(send);
  co_return tails;
}

asio::awaitable<void> Dispatcher::Register(Subscriber subscriber) {
  threads_[subscriber.thread].fanOut->Add(subscriber);
  std::shared_ptr<ResumeFeed> feed = subscriber.feed;
  auto take = TakeRegistration(std::move(subscriber));
  auto hop = asio::co_spawn(executor_, std::move(take), asio::use_awaitable);
  const std::vector<HistoryCursor> tails = co_await std::move(hop);
  if (feed) feed->OnRegistered(tails);
}

void Dispatcher::Deregister(const Subscriber& subscriber) {
  threads_[subscriber.thread].fanOut->Remove(subscriber);
  subscriber.writer->Stop();
  asio::post(executor_, [this, type = subscriber.type, thread = subscriber.thread,
                         id = subscriber.id] { Uncount(type, thread, id); });
}

asio::awaitable<void> Dispatcher::Deliver(RelayedMessage message) {
  Event event{std::move(message.type), std::move(message.data)};
  event.streamKey = message.key;
  event.epoch = message.epoch;
  event.lostBefore = message.lostBefore;
  event.number = message.number;
  event.stream = message.stream;
  event.receipt = std::move(message.receipt);
  if (TryTake(event)) co_return;
  DispatcherItem wrapped(std::move(event));
  auto send = inbox_.Send(std::move(wrapped));
  co_await std::move(send);
}

bool Dispatcher::TryTake(Event& event) {
  RefreshMaxMessageSize();
  // The fast path only while the dispatcher waits with nothing in hand: an
  // item it has been handed but not yet handled must come first.
  if (!store_ && inbox_.HasWaitingReceiver() && inbox_.WaitingSenders() == 0) {
    Record(event);
    FanOut(event);
    return true;
  }
  DispatcherItem wrapped(std::move(event));
  if (inbox_.TrySend(wrapped)) return true;
  event = std::move(std::get<Event>(wrapped));
  return false;
}

}  // namespace quivane::pubsub
