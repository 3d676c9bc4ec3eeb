// Tests of the periodic task: timing of the first run, overrunning work,
// stopping while work runs, and the guards on a task that is not running.
#include "base/periodic_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quivane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when each run of Work began and ended, and lets the test wait for
// a number of runs without sleeping.
class RunLog {
 public:
  void Begin() {
    std::lock_guard lock(mutex_);
    begins_.push_back(Clock::now());
    changed_.notify_all();
  }
  void End() {
    std::lock_guard lock(mutex_);
    ends_.push_back(Clock::now());
    changed_.notify_all();
  }
  // Waits until `n` runs have begun (or a minute has passed).
  bool WaitForBegins(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return begins_.size() >= n; });
  }
  std::vector<Clock::time_point> Begins() {
    std::lock_guard lock(mutex_);
    return begins_;
  }
  std::vector<Clock::time_point> Ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> begins_;
  std::vector<Clock::time_point> ends_;
};

std::unique_ptr<Task> MustMake(std::chrono::nanoseconds interval, Task::Work work) {
  auto [task, err] = Task::Make(interval, std::move(work));
  EXPECT_FALSE(err) << err.text();
  return std::move(task);
}

TEST(TaskTest, FirstRunComesOneIntervalAfterTheTaskWasMade) {
  RunLog runs;
  Clock::time_point made = Clock::now();
  auto task = MustMake(100ms, [&] { runs.Begin(); });
  task->Start();
  ASSERT_TRUE(runs.WaitForBegins(3));
  task->Stop();
  auto begins = runs.Begins();
  EXPECT_GE(begins[0] - made, 100ms);
  // Later runs keep to the interval too: none comes early.
  EXPECT_GE(begins[2] - made, 300ms);
}

TEST(TaskTest, TimerCountsFromMakingNotFromStart) {
  RunLog runs;
  auto task = MustMake(100ms, [&] { runs.Begin(); });
  std::this_thread::sleep_for(150ms);
  Clock::time_point started = Clock::now();
  task->Start();
  ASSERT_TRUE(runs.WaitForBegins(1));
  task->Stop();
  // The tick of the first interval already waits, so the run is immediate
  // rather than a whole interval after Start.
  EXPECT_LT(runs.Begins()[0] - started, 90ms);
}

TEST(TaskTest, OverrunningWorkIsFollowedByExactlyOneImmediateRun) {
  // Ticks at 200, 400, 600, 800 ms. The first run takes 450 ms: the tick of
  // 400 waits and the one of 600 is lost, so the second run starts as soon as
  // the first returns (about 650) and the third at the tick of 800.
  RunLog runs;
  bool first = true;
  Clock::time_point made = Clock::now();
  auto task = MustMake(200ms, [&] {
    runs.Begin();
    if (first) {
      first = false;
      std::this_thread::sleep_for(450ms);
    }
    runs.End();
  });
  task->Start();
  ASSERT_TRUE(runs.WaitForBegins(3));
  task->Stop();
  auto begins = runs.Begins();
  auto ends = runs.Ends();
  EXPECT_LT(begins[1] - ends[0], 100ms) << "second run was not immediate";
  EXPECT_GE(begins[2] - made, 800ms) << "a lost tick was run";
}

TEST(TaskTest, StopWaitsForRunningWorkAndNoWorkFollows) {
  RunLog runs;
  auto task = MustMake(50ms, [&] {
    runs.Begin();
    std::this_thread::sleep_for(200ms);
    runs.End();
  });
  task->Start();
  ASSERT_TRUE(runs.WaitForBegins(1));
  task->Stop();
  // Work had begun, so it must have returned before Stop did.
  EXPECT_EQ(runs.Ends().size(), runs.Begins().size());
  size_t count = runs.Begins().size();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(runs.Begins().size(), count);
}

TEST(TaskTest, StopFromAnotherThreadWhileWaiting) {
  RunLog runs;
  auto task = MustMake(std::chrono::hours(12), [&] { runs.Begin(); });
  task->Start();
  std::thread stopper([&] { task->Stop(); });
  stopper.join();
  EXPECT_TRUE(runs.Begins().empty());
  task->Stop();  // already stopped: returns at once
}

TEST(TaskTest, StopOnATaskThatNeverStartedReturnsAtOnce) {
  RunLog runs;
  auto task = MustMake(50ms, [&] { runs.Begin(); });
  task->Stop();
  task->Stop();
  task->Start();  // a stopped task does not start again
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(runs.Begins().empty());
}

TEST(TaskTest, StopFromInsideWorkEndsTheLoop) {
  RunLog runs;
  std::unique_ptr<Task> task;
  task = MustMake(50ms, [&] {
    runs.Begin();
    task->Stop();
  });
  task->Start();
  ASSERT_TRUE(runs.WaitForBegins(1));
  task->Stop();
  EXPECT_EQ(runs.Begins().size(), 1u);
}

TEST(TaskTest, WorkThatThrowsDoesNotEndTheLoop) {
  RunLog runs;
  auto task = MustMake(50ms, [&] {
    runs.Begin();
    throw std::runtime_error("vacuum failed");
  });
  task->Start();
  EXPECT_TRUE(runs.WaitForBegins(2));
  task->Stop();
}

TEST(TaskTest, IntervalOfZeroOrLessIsRefused) {
  const std::chrono::nanoseconds cases[] = {0ns, -1ns, -5s};
  for (auto interval : cases) {
    auto [task, err] = Task::Make(interval, [] {});
    EXPECT_EQ(task, nullptr) << interval.count();
    EXPECT_EQ(err.text(), "task interval must be greater than zero, got " +
                              std::to_string(interval.count()) + "ns");
  }
}

}  // namespace
}  // namespace quivane
