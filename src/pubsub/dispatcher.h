// The dispatcher: the sequencer of live mode. It numbers every published
// event, keeps it in the history, and hands it once to each I/O thread that
// serves subscribers of its type or the one subscriber of "all" that
// receives; each thread's ThreadFanOut then writes it to that thread's own
// subscribers. It knows per type how many subscribers each thread serves,
// and which subscriber of "all" receives, so every thread sees the events
// in its order and the rules of "all" hold across threads. It never waits
// for a subscriber. In persistent mode events go to the store instead
// (Persistence), through the dispatcher's inbox.
// Runs on its own executor (the first I/O thread), which the history runs
// on too; the entries that say so may be called from any I/O thread and
// hop there. Owns the registry's counts, the inbox and the history.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/message.h"
#include "base/rendezvous.h"
#include "pubsub/event.h"
#include "pubsub/history.h"
#include "pubsub/message_relay.h"
#include "pubsub/resume_feed.h"
#include "pubsub/subscriber_writer.h"
#include "pubsub/thread_fanout.h"

namespace quivane::pubsub {

class Persistence;

struct Registration {
  Subscriber subscriber;
  // Set in the dispatcher's turn that takes a resuming subscriber: the end
  // of each history it follows then, where it starts. Lives in the
  // sender's frame.
  std::vector<HistoryCursor>* tails = nullptr;
};
using DispatcherItem = std::variant<Event, Registration>;

// An I/O thread as the dispatcher reaches it.
struct ThreadLink {
  boost::asio::any_io_executor executor;
  ThreadFanOut* fanOut = nullptr;  // outlives the dispatcher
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
  // `history` bounds what live mode keeps for resuming subscribers (the
  // cluster's streams, when several, share it in equal parts).
  // `threads`: the I/O threads whose subscribers it feeds, the first one
  // running `executor` (none: `executor`'s alone, with a fan-out of the
  // dispatcher's own).
  Dispatcher(boost::asio::any_io_executor executor, Persistence* store,
             std::shared_ptr<MessageRelay> relay = nullptr, HistoryLimits history = {},
             std::vector<ThreadLink> threads = {});
  ~Dispatcher();

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The dispatcher's task: takes items for as long as the inbox is open.
  boost::asio::awaitable<void> Run();

  // The dispatcher's thread: a publisher's hand-over when the dispatcher
  // takes it without the caller waiting: true when taken (event moved
  // from); false leaves `event` untouched, for Publish. In live mode, while
  // the dispatcher waits with nothing in hand, the event is numbered and
  // fanned out right here, in the publisher's turn. Always false in cluster
  // mode (events go through the relay), and while the store has no room
  // for it or holds each publisher until its message is stored.
  bool TryPublish(Event& event);

  // The dispatcher's thread, live mode: the hand-over when the event is
  // numbered and fanned out right here (the dispatcher waits with nothing
  // in hand): true with the event numbered (seq, ordinal, stream key and
  // number set, its data still in it); false leaves it untouched.
  bool TryPublishNow(Event& event);
  // Whether TryPublishNow takes events in this turn (it then takes every
  // one until the turn ends).
  bool PublishesNow() const;

  // The dispatcher's thread: a publisher's hand-over when TryPublish did
  // not take it: to the relay in cluster mode (done once the cluster has
  // accepted it), to the inbox otherwise (done once the dispatcher has
  // taken it, or, when the store holds each publisher, once the message is
  // stored).
  boost::asio::awaitable<void> Publish(Event event);

  // The dispatcher's thread: `event` into the inbox as it is (with the
  // caller's own receipt, if any); false when the dispatcher closed first.
  boost::asio::awaitable<bool> Send(Event event);

  // Any I/O thread: the events a publisher read in one turn, handed over
  // in order as by TryPublish and Publish, with one trip to the
  // dispatcher's thread and back. Resumes on the caller's executor. The
  // store or the cluster may have learnt a lower limit than the caller
  // knew: the first event above MaxMessageSize() there is refused, with
  // those after it, and its size and the limit returned.
  struct Refused {
    size_t size = 0;
    uint64_t limit = 0;
  };
  boost::asio::awaitable<std::optional<Refused>> PublishBatch(std::vector<Event> events);

  // Any I/O thread, the subscriber's own: adds `subscriber` to its thread's
  // fan-out at once, then registers it with the dispatcher, and returns
  // once the dispatcher has taken it (whatever is numbered after reaches
  // it). A resuming subscriber's feed is told where it starts.
  boost::asio::awaitable<void> Register(Subscriber subscriber);

  // Any I/O thread, the subscriber's own: nothing more is handed to
  // `subscriber` from now on (its writer is stopped); the dispatcher is
  // told.
  void Deregister(const Subscriber& subscriber);

  // The largest message the store or the cluster takes now (Redis's own
  // limit, which they learn as they go); unlimited in a single process.
  // The dispatcher's thread: as they know it now; any other thread: as
  // the dispatcher last saw it (after each message it took).
  uint64_t MaxMessageSize() const;
  uint64_t SharedMaxMessageSize() const { return maxMessageSize_.load(std::memory_order_relaxed); }

  // The dispatcher's thread: why a message of `type` published now would
  // wait (the store refuses writes, the cluster's Redis cannot be reached),
  // in words for the publisher; nothing while it would not.
  std::optional<std::string> WouldWait(const std::string& type);

  // The dispatcher's thread: ends the task (tests, shutdown): items not
  // yet taken are refused, and the relay stops.
  void Close();

  // The dispatcher's thread: completes once the store is open and the
  // relay started (at once from then on, and once closed), so that a
  // position is judged against the cluster's streams and not the epochs the
  // histories have before them.
  boost::asio::awaitable<void> WhenStarted();

  // The history of live mode, one per stream of the cluster (one in a
  // single process); none in persistent mode, where the store keeps what
  // subscribers missed. Their methods run on executor() only.
  const std::vector<std::shared_ptr<History>>& histories() const { return histories_; }
  // The first (a single process's, or the one stream's); null in
  // persistent mode.
  const std::shared_ptr<History>& history() const { return history_; }
  // The stream (an index into histories()) that holds `type`'s messages.
  size_t StreamOf(const std::string& type) const {
    return histories_.size() > 1 ? relay_->StreamOf(type) : 0;
  }
  // The streams a subscriber of `type` follows: one, or every one for "all".
  std::vector<size_t> StreamsOf(const std::string& type) const;
  // The epoch of this server's positions: its history's, or with several
  // streams one made of all of theirs (a stream made anew makes a new one).
  // The dispatcher's thread.
  uint64_t PositionEpoch() const;
  // Cluster mode's relay (null otherwise): what the history cannot give a
  // resuming subscriber may still be read from it.
  const std::shared_ptr<MessageRelay>& relay() const { return relay_; }

  // The executor of the dispatcher and the history.
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // A subscriber id no other subscriber of the process has. Any thread.
  static uint64_t NewSubscriberId();

  // Tests, on the dispatcher's thread: the number of types with a
  // registration.
  size_t TEST_RegisteredTypes() const { return typeThreads_.size(); }

 private:
  // TryPublish's hand-over, also used for the relay's events.
  bool TryTake(Event& event);
  // An event of the cluster, from the relay.
  boost::asio::awaitable<void> Deliver(RelayedMessage message);
  // PublishBatch and Register on the dispatcher's thread.
  boost::asio::awaitable<std::optional<Refused>> TakeBatch(std::vector<Event> events);
  boost::asio::awaitable<std::vector<HistoryCursor>> TakeRegistration(Subscriber subscriber);

  void Count(const Subscriber& subscriber, std::vector<HistoryCursor>* tails);
  void Uncount(const std::string& type, size_t thread, uint64_t id);
  // Numbers the event and keeps it in the history (live mode).
  void Record(Event& event);
  // Hands `event` to every thread with a subscriber for it: at once to the
  // dispatcher's own, and for each other one into a batch that leaves at
  // the end of the turn (one post per thread, however many events).
  void FanOut(const Event& event);
  void FlushHanded();
  void RefreshMaxMessageSize();

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  Persistence* store_;                               // persistent mode only
  const bool holdPublishers_;                        // the store's HoldsPublishers()
  std::shared_ptr<MessageRelay> relay_;              // cluster mode only
  std::vector<std::shared_ptr<History>> histories_;  // live mode only
  std::shared_ptr<History> history_;                 // the first of them
  std::unique_ptr<ThreadFanOut> ownFanOut_;          // when no threads were given
  std::vector<ThreadLink> threads_;

  // Written on the dispatcher's thread, read by publishers anywhere.
  std::atomic<uint64_t> maxMessageSize_;
  // Whether the task is past the store's opening and the relay's start:
  // until then registrations wait in the inbox.
  bool started_ = false;
  // Cancelled once started (or closed): WhenStarted's wait.
  boost::asio::steady_timer startedSignal_;

  // The dispatcher's inbox (capacity 0): Publish and the registrations
  // send, the dispatcher's task alone receives. Closed by Close().
  Rendezvous<DispatcherItem> inbox_;

  // Owned by the dispatcher's thread. Per type (never "all"), how many of
  // its subscribers each thread serves (an entry only while it has some,
  // so random types cannot grow it); the subscriber of "all" that
  // receives (the latest registered), and its thread.
  std::unordered_map<std::string, std::vector<uint32_t>> typeThreads_;
  struct AllHolder {
    size_t thread = 0;
    uint64_t id = 0;
  };
  std::optional<AllHolder> all_;
  // Events gathered in this turn for each thread but the dispatcher's own,
  // and whether their flush is posted.
  std::vector<std::vector<HandedEvent>> handed_;
  bool flushPosted_ = false;
};

}  // namespace quivane::pubsub
