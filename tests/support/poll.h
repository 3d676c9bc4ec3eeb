// The one poll-until loop of the tests: for a condition that shows only from
// outside (a file, a scrape, a log, Redis, a child process), asked again
// and again until it holds, instead of a sleep that hopes it does. Test
// thread; header only.
#pragma once

#include <chrono>
#include <thread>

namespace quivane::testing {

// Calls `done` until it returns true (then true) or `timeout` has passed
// (then false, after one last call), sleeping `step` between calls.
template <typename Done>
bool PollUntil(Done done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace quivane::testing
