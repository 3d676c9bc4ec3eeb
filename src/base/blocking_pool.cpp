#include "base/blocking_pool.h"

namespace quivane {

boost::asio::thread_pool& BlockingPool() {
  // Four threads: LevelDB calls are short and mostly serialised by the
  // store's own lock; HTTP exchanges that may wait long do not use this pool.
  static boost::asio::thread_pool pool(4);
  return pool;
}

std::atomic<size_t>& BlockingJobsInFlight() {
  static std::atomic<size_t> count{0};
  return count;
}

}  // namespace quivane
