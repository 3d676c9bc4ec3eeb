// One coroutine awaits the empty jobs one after another, so each trip pays
// the wake-up of a pool thread and the wake-up of the io_context thread, as
// a replayed message does twice.
#include "hand_over.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>

#include "base/blocking_pool.h"

namespace quivane::bench {
namespace {

boost::asio::awaitable<void> Trips(uint64_t count, double& seconds) {
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    auto nothing = [] { return 0; };
    co_await RunBlocking(std::move(nothing));
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

double BlockingRoundTrips(uint64_t count) {
  boost::asio::io_context io(1);
  double seconds = 0;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, Trips(count, seconds),
                        [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return seconds;
}

}  // namespace quivane::bench
