// The write round.
#include "pubsub/write_round.h"

#include <boost/asio/post.hpp>

#include "pubsub/subscriber_writer.h"

namespace quivane::pubsub {

void WriteRound::Join(std::shared_ptr<SubscriberWriter> writer) {
  waiting_.push_back(std::move(writer));
  Post();
}

void WriteRound::Post() {
  if (posted_) return;
  posted_ = true;
  boost::asio::post(executor_, [self = shared_from_this()] { self->Run(); });
}

void WriteRound::Run() {
  posted_ = false;
  // Writers that join while this runs (a write that made room took a
  // waiting hand-over) go to the end: their place is the next round's.
  for (size_t i = 0; i < kWritersPerHandler && !waiting_.empty(); ++i) {
    std::shared_ptr<SubscriberWriter> writer = std::move(waiting_.front());
    waiting_.pop_front();
    writer->FlushInRound();
  }
  if (!waiting_.empty()) Post();
}

}  // namespace quivane::pubsub
