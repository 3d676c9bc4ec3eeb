// The dispatcher: the one task that owns the registry of live subscribers
// and hands every published event to the subscribers of its type and of
// "all". Publishers and subscriber sessions reach it through its three
// ports, which share one rendezvous inbox served in arrival order. In
// persistent mode events go to the store instead (Persistence). In live
// mode every event is numbered and kept in the history first, so that
// resuming subscribers can be given what they missed.
// I/O thread only; owns the registry, the inbox and the history.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/message.h"
#include "pubsub/event.h"
#include "pubsub/message_relay.h"
#include "base/rendezvous.h"
#include "pubsub/history.h"
#include "pubsub/resume_feed.h"
#include "pubsub/subscriber_writer.h"

namespace quivane::pubsub {

class Persistence;

// A live subscriber's registration. Two registrations are the same when the
// type and the writer (by identity) are the same.
struct Subscriber {
  std::string type;
  std::shared_ptr<SubscriberWriter> writer;
  // A resuming subscriber's feed, which the fan-out goes through instead
  // of the writer; none for the others.
  std::shared_ptr<ResumeFeed> feed{};
};

struct Registration {
  Subscriber subscriber;
};
struct Deregistration {
  Subscriber subscriber;
};
using DispatcherItem = std::variant<Event, Registration, Deregistration>;

class Dispatcher;

// One typed entry into the dispatcher's inbox. Send completes when the
// dispatcher has taken the item (a rendezvous).
template <typename Item>
class DispatcherPort {
 public:
  explicit DispatcherPort(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  boost::asio::awaitable<void> Send(Item item);

 private:
  Dispatcher& dispatcher_;
};

class Dispatcher {
 public:
  // `store`, when given (persistent mode), receives every event instead of
  // the live subscribers, and is opened before the first item is taken; it
  // must outlive the dispatcher's task.
  // `relay`, when given (cluster mode), takes every publisher's event (see
  // Publish) and feeds this dispatcher with the events of the whole
  // cluster; it is started before the first item is taken, and a relay that
  // cannot start ends the process with its reason.
  // `history` bounds what live mode keeps for resuming subscribers.
  Dispatcher(boost::asio::any_io_executor executor, Persistence* store,
             std::shared_ptr<MessageRelay> relay = nullptr, HistoryLimits history = {});
  ~Dispatcher();

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The dispatcher's task: takes items for as long as the inbox is open.
  boost::asio::awaitable<void> Run();

  // A publisher's hand-over when the dispatcher takes it without the caller
  // waiting: true when taken (event moved from); false leaves `event`
  // untouched, for notifier.Send. In live mode, while the dispatcher waits
  // with nothing in hand, an event that every subscriber can take at once is
  // fanned out right here, in the publisher's turn: the same hand-overs in
  // the same order, without waking the dispatcher's task or a coroutine
  // frame.
  // Always false in cluster mode (events go through the relay), and while
  // the store holds each publisher until its message is stored.
  bool TryPublish(Event& event);

  // A publisher's hand-over when TryPublish did not take it: to the relay in
  // cluster mode (done once the cluster has accepted it), to the inbox
  // otherwise (done once the dispatcher has taken it, or, when the store
  // holds each publisher, once the message is stored).
  boost::asio::awaitable<void> Publish(Event event);

  // The largest message the store or the cluster takes now (Redis's own
  // limit); unlimited in a single process.
  uint64_t MaxMessageSize() const;

  // Ends the task (tests, shutdown): items not yet taken are refused, and
  // the relay stops.
  void Close();

  // The three channels into the dispatcher.
  DispatcherPort<Event> notifier{*this};
  DispatcherPort<Registration> newSubscribers{*this};
  DispatcherPort<Deregistration> closedSubscribers{*this};

  // The history of live mode; null in persistent mode, where the store
  // keeps what subscribers missed.
  const std::shared_ptr<History>& history() const { return history_; }

  // Tests: the number of types with a registration.
  size_t TEST_RegisteredTypes() const { return registry_.size(); }

 private:
  template <typename T>
  friend class DispatcherPort;

  // TryPublish's hand-over, also used for the relay's events.
  bool TryTake(Event& event);
  // An event of the cluster, from the relay.
  boost::asio::awaitable<void> Deliver(RelayedMessage message);

  void Register(const Subscriber& subscriber);
  void Deregister(const Subscriber& subscriber);
  // Numbers the event and keeps it in the history (live mode).
  void Record(Event& event);

  // Where a fan-out stands: the subscribers of "all" come first, then those
  // of the event's type.
  struct FanOutCursor {
    int list = 0;             // 0: "all", 1: the event's type
    size_t index = 0;         // within the list
    EnvelopeCache envelopes;  // made for the first resuming subscriber
  };
  const std::vector<Subscriber>* ListOf(const Event& event, int list) const;
  // Hands `event` over to every subscriber from `cursor` on that takes it
  // without waiting; returns false, with the cursor on it, at the first
  // that has no room.
  bool OfferFrom(const Event& event, FanOutCursor& cursor);
  boost::asio::awaitable<void> FanOut(const Event& event);
  bool EverySubscriberCompletesNow(const Event& event) const;

  boost::asio::any_io_executor executor_;
  Persistence* store_;                   // persistent mode only
  const bool holdPublishers_;            // the store's HoldsPublishers()
  std::shared_ptr<MessageRelay> relay_;  // cluster mode only
  std::shared_ptr<History> history_;     // live mode only

  // The dispatcher's inbox (capacity 0): the ports and Publish send, the
  // dispatcher's task alone receives. Closed by Close().
  Rendezvous<DispatcherItem> inbox_;

  // Owned by the dispatcher: touched by its task and, while that task waits
  // with nothing in hand, by Publish's fan-out on its behalf. A type has an
  // entry only while it has subscribers.
  std::unordered_map<std::string, std::vector<Subscriber>> registry_;
};

template <typename Item>
boost::asio::awaitable<void> DispatcherPort<Item>::Send(Item item) {
  DispatcherItem wrapped(std::move(item));
  co_await dispatcher_.inbox_.Send(std::move(wrapped));
}

}  // namespace quivane::pubsub
