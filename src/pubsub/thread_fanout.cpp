// The per-thread fan-out.
#include "pubsub/thread_fanout.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace quivane::pubsub {

void ThreadFanOut::Add(const Subscriber& subscriber) {
  std::vector<Subscriber>& list = subscriber.type == kAllType ? all_ : types_[subscriber.type];
  // Tens of thousands of subscribers register one by one: ids compare
  // cheaper than registrations.
  bool known = std::any_of(list.begin(), list.end(),
                           [&](const Subscriber& s) { return s.id == subscriber.id; });
  if (!known) list.push_back(subscriber);
}

void ThreadFanOut::Remove(const Subscriber& subscriber) {
  // The last one takes its place: ten thousand subscribers leaving one by
  // one must not each shift the thousands after them. (The order of a
  // thread's subscribers is only the order its writes are queued in.)
  auto drop = [&](std::vector<Subscriber>& list) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Subscriber& s) { return s.id == subscriber.id; });
    if (it == list.end()) return;
    if (it != list.end() - 1) *it = std::move(list.back());
    list.pop_back();
  };
  if (subscriber.type == kAllType) {
    drop(all_);
    return;
  }
  if (auto it = types_.find(subscriber.type); it != types_.end()) {
    drop(it->second);
    if (it->second.empty()) types_.erase(it);
  }
}

void ThreadFanOut::Hand(const Subscriber& subscriber, const HandedEvent& handed,
                        EnvelopeCache& envelopes) {
  if (subscriber.feed) {
    // Takes it, or leaves it to its catch-up: never waits.
    subscriber.feed->Offer(handed, envelopes);
    return;
  }
  Message data = handed.event.data;
  subscriber.writer->Queue(data);
}

void ThreadFanOut::Deliver(const HandedEvent& handed) {
  // Envelopes are made once per event and thread, for all the resuming
  // subscribers here.
  EnvelopeCache envelopes;
  const Event& event = handed.event;
  if (handed.allId != 0) {
    for (const Subscriber& subscriber : all_) {
      if (subscriber.id != handed.allId) continue;
      Hand(subscriber, handed, envelopes);
      if (event.type == kAllType) Hand(subscriber, handed, envelopes);
      break;
    }
  }
  if (event.type == kAllType) return;
  auto it = types_.find(event.type);
  if (it == types_.end()) return;
  // (A hand-over never changes the list: an ending writer posts its end.)
  for (const Subscriber& subscriber : it->second) Hand(subscriber, handed, envelopes);
}

void ThreadFanOut::Hand(std::vector<HandedEvent>& events) {
  bool post = false;
  {
    std::lock_guard lock(handedMutex_);
    if (handed_.empty()) {
      handed_.swap(events);
    } else {
      for (HandedEvent& handed : events) handed_.push_back(std::move(handed));
      events.clear();
    }
    post = !std::exchange(takePosted_, true);
  }
  if (post) boost::asio::post(executor_, [this] { TakeHanded(); });
}

void ThreadFanOut::TakeHanded() {
  {
    std::lock_guard lock(handedMutex_);
    taking_.swap(handed_);
    takePosted_ = false;
  }
  for (HandedEvent& handed : taking_) {
    // The subscribers' copies count on this thread alone.
    handed.event.data = handed.event.data.LocalCopy();
    Deliver(handed);
  }
  taking_.clear();
}

}  // namespace quivane::pubsub
