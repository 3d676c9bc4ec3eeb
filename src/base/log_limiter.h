// Bounds how many lines of one kind (refused connections and upgrades) reach
// the log: a client that fails its upgrade in a loop would otherwise write
// thousands of lines a second. Past the rate, lines are counted instead of
// written, and the count goes out with the next line that is. A token
// bucket under a mutex, for every thread; taken only on refusals. Owned by
// the server; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace quivane {

class LogLimiter {
 public:
  // At most `perSecond` lines a second on average, a second's worth at
  // once; 0: every line.
  explicit LogLimiter(double perSecond) : perSecond_(perSecond), tokens_(perSecond) {}
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Whether the next line may be written. When it may, `*unlogged` is the
  // number of lines not written since the last one that was.
  bool Allow(uint64_t* unlogged);

  double perSecond() const { return perSecond_; }

 private:
  const double perSecond_;
  std::mutex mutex_;
  double tokens_;
  std::chrono::steady_clock::time_point refilled_ = std::chrono::steady_clock::now();
  uint64_t unlogged_ = 0;
};

class Metrics;

// Whether the log line of a refused connection or upgrade may be written
// now (`limiter` null: always). When lines were held back before it, a line
// first says how many; one held back is counted in `metrics` (null: not
// counted). Any thread.
bool MayLogRefusal(LogLimiter* limiter, Metrics* metrics);

}  // namespace quivane
