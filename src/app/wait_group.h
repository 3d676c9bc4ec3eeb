// A wait group: a counter that any thread may raise or lower, and a wait for
// it to reach zero. The entry owns the one that hands over from the `run`
// action; all members are safe to call from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace quivane {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Raises the count by `delta` (which may be negative).
  void Add(int delta) {
    std::lock_guard lock(mutex_);
    count_ += delta;
    if (count_ <= 0) zero_.notify_all();
  }

  // Lowers the count by one.
  void Done() { Add(-1); }

  // Blocks until the count is zero (or below: more Done than Add).
  void Wait() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return count_ <= 0; });
  }

  // Whether Wait would return at once; never blocks.
  bool TryWait() {
    std::lock_guard lock(mutex_);
    return count_ <= 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;  // guarded by mutex_
};

}  // namespace quivane
