// The liveness table. Every watch's deadline is its lastHeard_ plus a span
// that is the same for all watches of a list, so keeping each list in the
// order of lastHeard_ (a read moves its watch to the end) keeps it in the
// order of deadlines: the timer only ever looks at the two fronts. The timer
// is moved earlier only when a deadline comes before the one it is set
// for; a front that was heard again meanwhile makes it fire early, and it
// is then set for the new front.
#include "pubsub/liveness.h"

#include <algorithm>

namespace quivane::pubsub {

void LivenessWatch::Start() {
  if (!table_ || watched_) return;
  watched_ = true;
  ++table_->size_;
  lastHeard_ = Clock::now();
  table_->Refresh(*this);
}

void LivenessWatch::Heard() {
  if (!watched_) return;
  lastHeard_ = Clock::now();
  table_->Refresh(*this);
}

void LivenessWatch::Stop() {
  if (!watched_) return;
  table_->Leave(*this);
}

LivenessTable::LivenessTable(boost::asio::any_io_executor executor,
                             std::chrono::nanoseconds pingAfter,
                             std::chrono::nanoseconds closeAfter)
    : timer_(std::move(executor)),
      pingAfter_(pingAfter),
      closeAfter_(closeAfter),
      firstDue_(std::min(pingAfter, closeAfter)) {}

LivenessTable::~LivenessTable() {
  // Sessions end before the server that owns the table; should one still
  // be watched, it must not reach back into freed memory.
  for (List* list : {&fresh_, &pinged_}) {
    while (LivenessWatch* watch = list->first) Leave(*watch);
  }
}

void LivenessTable::Append(List& list, LivenessWatch& watch) {
  watch.prev_ = list.last;
  watch.next_ = nullptr;
  if (list.last) {
    list.last->next_ = &watch;
  } else {
    list.first = &watch;
  }
  list.last = &watch;
}

void LivenessTable::Unlink(LivenessWatch& watch) {
  List& list = watch.pinged_ ? pinged_ : fresh_;
  if (watch.prev_) {
    watch.prev_->next_ = watch.next_;
  } else if (list.first == &watch) {
    list.first = watch.next_;
  }
  if (watch.next_) {
    watch.next_->prev_ = watch.prev_;
  } else if (list.last == &watch) {
    list.last = watch.prev_;
  }
  watch.prev_ = watch.next_ = nullptr;
}

void LivenessTable::Refresh(LivenessWatch& watch) {
  // Already last of the fresh list (the busy connection's usual case):
  // nothing moves.
  if (watch.pinged_ || fresh_.last != &watch) {
    Unlink(watch);
    watch.pinged_ = false;
    Append(fresh_, watch);
  }
  WakeBy(watch.lastHeard_ + firstDue_);
}

void LivenessTable::Leave(LivenessWatch& watch) {
  Unlink(watch);
  watch.watched_ = false;
  watch.pinged_ = false;
  // With watches left the timer stays as it is (firing with nothing due
  // costs one wake-up); with none, nothing may stay parked on it, or a
  // stopping server's io_context would not run out of work.
  if (--size_ == 0 && armed_) {
    armed_ = false;
    timer_.cancel();
  }
}

void LivenessTable::WakeBy(Clock::time_point due) {
  if (armed_ && armedFor_ <= due) return;
  armed_ = true;
  armedFor_ = due;
  timer_.expires_at(due);  // a wait under way completes as cancelled
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) OnTimer();
  });
}

bool LivenessTable::NextDue(Clock::time_point& due) const {
  bool any = false;
  if (fresh_.first) {
    due = fresh_.first->lastHeard_ + firstDue_;
    any = true;
  }
  if (pinged_.first) {
    const auto pingedDue = pinged_.first->lastHeard_ + closeAfter_;
    due = any ? std::min(due, pingedDue) : pingedDue;
    any = true;
  }
  return any;
}

void LivenessTable::OnTimer() {
  armed_ = false;
  const Clock::time_point now = Clock::now();
  // What a call below does to other watches (ends them, or hears them) is
  // seen on the next look at the fronts.
  while (LivenessWatch* watch = fresh_.first) {
    if (watch->lastHeard_ + firstDue_ > now) break;
    if (now - watch->lastHeard_ >= closeAfter_) {
      Leave(*watch);
      watch->SilentTooLong();
      continue;
    }
    Unlink(*watch);
    watch->pinged_ = true;
    Append(pinged_, *watch);
    watch->PingDue();
  }
  while (LivenessWatch* watch = pinged_.first) {
    if (watch->lastHeard_ + closeAfter_ > now) break;
    Leave(*watch);
    watch->SilentTooLong();
  }
  Clock::time_point due;
  if (NextDue(due)) WakeBy(due);
}

}  // namespace quivane::pubsub
