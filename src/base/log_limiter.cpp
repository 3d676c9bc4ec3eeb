// The log limiter's bucket.
#include "base/log_limiter.h"

#include <algorithm>

#include "base/log.h"
#include "base/metrics.h"

namespace quivane {

// Tokens grow with the time since the last call and each line allowed costs one; MayLogRefusal
// reports the count of held-back lines handed over here.
bool LogLimiter::Allow(uint64_t* unlogged) {
  *unlogged = 0;
  if (perSecond_ <= 0) return true;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - refilled_).count();
  refilled_ = now;
  // The cap is at least 1: at 0.5 a second, a cap of 0.5 would never reach the whole token a line
  // costs.
  tokens_ = std::min(std::max(perSecond_, 1.0), tokens_ + elapsed * perSecond_);
  if (tokens_ < 1) {
    ++unlogged_;
    return false;
  }
  tokens_ -= 1;
  *unlogged = unlogged_;
  unlogged_ = 0;
  return true;
}

bool MayLogRefusal(LogLimiter* limiter, Metrics* metrics) {
  if (!limiter) return true;
  uint64_t unlogged = 0;
  if (!limiter->Allow(&unlogged)) {
    if (metrics) metrics->refusalLinesUnlogged.Increment();
    return false;
  }
  // The summary spends no token, so one allowed refusal can put two lines in the log.
  if (unlogged > 0) {
    Logf("{} refused connections and upgrades not logged (at most {} lines a second)", unlogged,
         static_cast<uint64_t>(limiter->perSecond()));
  }
  return true;
}

}  // namespace quivane
