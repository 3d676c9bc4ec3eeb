// One I/O thread's share of the live fan-out: the subscribers whose
// connections that thread serves, by type, and the hand-over to them of
// each event the dispatcher gives the thread. The payload is shared, never
// copied; a plain subscriber's writer queues what it cannot write yet (and
// is cut when too far behind), a resuming one's feed catches up from the
// history: no subscriber waits for another. Owned by the server, one per
// I/O thread; that thread only, but for Hand (the dispatcher's thread).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pubsub/event.h"
#include "pubsub/resume_feed.h"
#include "pubsub/subscriber_writer.h"

namespace quivane::pubsub {

// A live subscriber's registration. Two registrations are the same when the
// id (one per connection) is the same.
struct Subscriber {
  std::string type;
  std::shared_ptr<SubscriberWriter> writer;
  // A resuming subscriber's feed, which the fan-out goes through instead
  // of the writer; none for the others.
  std::shared_ptr<ResumeFeed> feed{};
  // Which I/O thread serves it, and its id (Dispatcher::NewSubscriberId).
  size_t thread = 0;
  uint64_t id = 0;
};

class ThreadFanOut {
 public:
  // `executor`: the thread's own.
  explicit ThreadFanOut(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ThreadFanOut(const ThreadFanOut&) = delete;
  ThreadFanOut& operator=(const ThreadFanOut&) = delete;

  // A subscriber of this thread begins (before the dispatcher knows of it)
  // or ends. Adding twice is harmless.
  void Add(const Subscriber& subscriber);
  void Remove(const Subscriber& subscriber);

  // Hands each event, in order, to the subscriber of "all" it names (twice
  // for an event of the type "all", as once for "all" and once for its
  // type), then to this thread's subscribers of its type.
  void Deliver(const HandedEvent& handed);

  // From another thread (the dispatcher's): `events`, in order, for
  // Deliver on this thread. Batches handed before the thread takes them go
  // together, with one wake-up.
  void Hand(std::vector<HandedEvent>& events);

 private:
  void TakeHanded();

  void Hand(const Subscriber& subscriber, const HandedEvent& handed, EnvelopeCache& envelopes);

  // Subscribers of one type each (never "all"); an entry only while it has
  // some, so random types cannot grow the map.
  std::unordered_map<std::string, std::vector<Subscriber>> types_;
  // This thread's subscribers of "all": the dispatcher says which one, if
  // any, receives each event.
  std::vector<Subscriber> all_;

  const boost::asio::any_io_executor executor_;
  // Filled by Hand, emptied on this thread; whether that is posted.
  std::mutex handedMutex_;
  std::vector<HandedEvent> handed_;
  bool takePosted_ = false;
  // This thread's side of the swap, kept for its capacity.
  std::vector<HandedEvent> taking_;
};

}  // namespace quivane::pubsub
