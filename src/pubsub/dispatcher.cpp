// The dispatcher's loop and its one fan-out routine, shared by the loop and
// by the fast path that runs in a publisher's turn.
#include "pubsub/dispatcher.h"

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "pubsub/persistence.h"

namespace quivane::pubsub {

namespace asio = boost::asio;

Dispatcher::Dispatcher(asio::any_io_executor executor, Persistence* store,
                       std::shared_ptr<MessageRelay> relay, HistoryLimits history)
    : executor_(executor),
      store_(store),
      holdPublishers_(store && store->HoldsPublishers()),
      relay_(std::move(relay)),
      inbox_(executor) {
  if (!store_) {
    history_ = std::make_shared<History>(executor, history);
    history_->SetEpoch(NewEpoch(), false);
  }
}

Dispatcher::~Dispatcher() {
  if (relay_) relay_->Stop();
  if (history_) history_->Stop();
}

void Dispatcher::Close() {
  inbox_.Close();
  if (relay_) relay_->Stop();
  if (history_) history_->Stop();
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
    // Positions are the cluster's (a subscriber resumes on any server)
    // when it has one order.
    if (history_) {
      history_->SetEpoch(relay_->epoch(), relay_->streamPositions());
      if (relay_->streamPositions()) history_->SetCoverage(relay_->startKey());
    }
  }
  for (;;) {
    std::optional<DispatcherItem> item = co_await inbox_.Receive();
    if (!item) co_return;  // closed
    if (auto* registration = std::get_if<Registration>(&*item)) {
      Register(registration->subscriber);
    } else if (auto* deregistration = std::get_if<Deregistration>(&*item)) {
      Deregister(deregistration->subscriber);
    } else if (store_) {
      const Event& event = std::get<Event>(*item);
      co_await store_->Store(event);
    } else {
      Event& event = std::get<Event>(*item);
      Record(event);
      co_await FanOut(event);
    }
  }
}

void Dispatcher::Record(Event& event) {
  if (!history_) return;
  if (event.epoch != 0 && event.epoch != history_->epoch()) history_->NewStream(event.epoch);
  if (event.lostBefore) history_->MarkLoss(*event.lostBefore);
  const History::Appended appended = history_->Append(event.type, event.data, event.streamKey);
  event.seq = appended.seq;
  event.ordinal = appended.ordinal;
  if (event.receipt) {
    event.receipt->seq = appended.seq;
    event.receipt->ordinal = appended.ordinal;
    event.receipt->streamKey = event.streamKey;
    event.receipt->numbered = true;
    event.receipt->Done();
  }
}

void Dispatcher::Register(const Subscriber& subscriber) {
  // A resuming subscriber that starts now starts after what the history
  // holds at this turn: everything later reaches it, live or caught up.
  if (subscriber.feed) subscriber.feed->OnRegistered();
  auto& list = registry_[subscriber.type];
  if (subscriber.type == kAllType) {
    // A new subscriber of "all" replaces every earlier one.
    list.clear();
    list.push_back(subscriber);
    return;
  }
  // Everything in the list has its type, so comparing writers alone is the
  // same as comparing registrations, and spares a string comparison per
  // entry: tens of thousands of subscribers register one by one.
  bool known = std::any_of(list.begin(), list.end(),
                           [&](const Subscriber& s) { return s.writer == subscriber.writer; });
  if (!known) list.push_back(subscriber);
}

void Dispatcher::Deregister(const Subscriber& subscriber) {
  if (auto it = registry_.find(subscriber.type); it != registry_.end()) {
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Subscriber& s) { return s.writer == subscriber.writer; }),
               list.end());
    // An entry per type ever seen would let clients grow the registry
    // without bound, one random type at a time.
    if (list.empty()) registry_.erase(it);
  }
  subscriber.writer->Stop();
}

const std::vector<Subscriber>* Dispatcher::ListOf(const Event& event, int list) const {
  auto it = registry_.find(list == 0 ? kAllType : event.type);
  return it == registry_.end() ? nullptr : &it->second;
}

bool Dispatcher::OfferFrom(const Event& event, FanOutCursor& cursor) {
  for (; cursor.list < 2; ++cursor.list, cursor.index = 0) {
    const std::vector<Subscriber>* subscribers = ListOf(event, cursor.list);
    if (!subscribers) continue;
    for (; cursor.index < subscribers->size(); ++cursor.index) {
      const Subscriber& subscriber = (*subscribers)[cursor.index];
      if (subscriber.feed) {
        // Takes it, or leaves it to its catch-up: never waits.
        subscriber.feed->Offer(event, cursor.envelopes);
        continue;
      }
      // The payload is shared, never copied. A writer that has left fails
      // the hand-over at once.
      Message data = event.data;
      if ((*subscribers)[cursor.index].writer->TryHandOver(data) == HandOverResult::kFull) {
        return false;
      }
    }
  }
  return true;
}

asio::awaitable<void> Dispatcher::FanOut(const Event& event) {
  // A hand-over waits until that subscriber's writer has room. The registry
  // cannot change meanwhile: the dispatcher takes no other item until the
  // fan-out is done.
  FanOutCursor cursor;
  while (!OfferFrom(event, cursor)) {
    std::shared_ptr<SubscriberWriter> writer = (*ListOf(event, cursor.list))[cursor.index].writer;
    Message data = event.data;
    co_await writer->HandOver(std::move(data));
    ++cursor.index;
  }
}

bool Dispatcher::EverySubscriberCompletesNow(const Event& event) const {
  // (An event of the type "all" meets the "all" subscriber twice; the
  // dispatcher's loop serves it.)
  if (event.type == kAllType) return false;
  for (int list = 0; list < 2; ++list) {
    const std::vector<Subscriber>* subscribers = ListOf(event, list);
    if (!subscribers) continue;
    for (const Subscriber& subscriber : *subscribers) {
      if (subscriber.feed) continue;  // never waits
      if (!subscriber.writer->CompletesNow(event.data)) return false;
    }
  }
  return true;
}

bool Dispatcher::TryPublish(Event& event) { return !relay_ && !holdPublishers_ && TryTake(event); }

uint64_t Dispatcher::MaxMessageSize() const {
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  if (store_) limit = std::min(limit, store_->MaxMessageSize());
  if (relay_) limit = std::min(limit, relay_->MaxMessageSize());
  return limit;
}

asio::awaitable<void> Dispatcher::Publish(Event event) {
  if (relay_) {
    auto op = relay_->Publish(std::move(event.type), std::move(event.data));
    co_await std::move(op);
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
    co_return;
  }
  co_await notifier.Send(std::move(event));
}

asio::awaitable<void> Dispatcher::Deliver(RelayedMessage message) {
  Event event{std::move(message.type), std::move(message.data)};
  event.streamKey = message.key;
  event.epoch = message.epoch;
  event.lostBefore = message.lostBefore;
  if (!TryTake(event)) co_await notifier.Send(std::move(event));
}

bool Dispatcher::TryTake(Event& event) {
  // The fast path only while the dispatcher waits with nothing in hand: an
  // item it has been handed but not yet handled must come first.
  if (!store_ && inbox_.HasWaitingReceiver() && inbox_.WaitingSenders() == 0 &&
      EverySubscriberCompletesNow(event)) {
    Record(event);
    FanOutCursor cursor;
    OfferFrom(event, cursor);
    return true;
  }
  DispatcherItem wrapped(std::move(event));
  if (inbox_.TrySend(wrapped)) return true;
  event = std::move(std::get<Event>(wrapped));
  return false;
}

}  // namespace quivane::pubsub
