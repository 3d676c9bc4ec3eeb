// The liveness watch: the timer is set for the next moment something could
// be due (a ping or the end), not at every read, so a busy connection costs
// a clock read per read and nothing more.
#include "pubsub/liveness.h"

namespace quivane::pubsub {

Liveness::Liveness(boost::asio::any_io_executor executor, std::chrono::nanoseconds pingAfter,
                   std::chrono::nanoseconds closeAfter, std::function<void()> ping,
                   std::function<void()> dead)
    : timer_(std::move(executor)),
      pingAfter_(pingAfter),
      closeAfter_(closeAfter),
      ping_(std::move(ping)),
      dead_(std::move(dead)) {}

void Liveness::Start() {
  Heard();
  pingedFor_ = {};
  Arm();
}

void Liveness::Stop() {
  if (stopped_) return;
  stopped_ = true;
  timer_.cancel();
  // The callbacks may hold the session: let it go.
  ping_ = nullptr;
  dead_ = nullptr;
}

void Liveness::Arm() {
  const bool pinged = pingedFor_ == lastHeard_;
  timer_.expires_at(lastHeard_ + (pinged ? closeAfter_ : std::min(pingAfter_, closeAfter_)));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec && !self->stopped_) self->OnTimer();
  });
}

void Liveness::OnTimer() {
  const auto silent = std::chrono::steady_clock::now() - lastHeard_;
  if (silent >= closeAfter_) {
    auto dead = std::move(dead_);
    Stop();
    if (dead) dead();
    return;
  }
  if (silent >= pingAfter_ && pingedFor_ != lastHeard_) {
    pingedFor_ = lastHeard_;
    ping_();
  }
  Arm();
}

}  // namespace quivane::pubsub
