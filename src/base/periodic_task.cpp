// The task loop is a coroutine on the task's private io_context, run by the
// task's own thread; Work is called inline there because that executor serves
// nothing else, so a blocking Work only delays this task's own next tick.
#include "base/periodic_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

#include "base/log.h"

namespace quivane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// The task whose Work runs on this thread, so that a Stop() from inside Work
// can tell that it must not wait for itself.
thread_local const Task* taskInWork = nullptr;
}  // namespace

Result<std::unique_ptr<Task>> Task::Make(std::chrono::nanoseconds interval, Work work) {
  if (interval <= std::chrono::nanoseconds::zero()) {
    return {nullptr,
            FormatError("task interval must be greater than zero, got {}ns", interval.count())};
  }
  return {std::unique_ptr<Task>(new Task(interval, std::move(work))), {}};
}

Task::Task(std::chrono::nanoseconds interval, Work work)
    : interval_(interval), work_(std::move(work)), nextTick_(Clock::now() + interval) {}

Task::~Task() { Stop(); }

void Task::Start() {
  std::lock_guard lock(lifecycleMutex_);
  if (state_ != State::kMade) return;
  state_ = State::kRunning;
  asio::co_spawn(io_, Loop(), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      Logf("periodic task ended: {}", OwnText(e.what()));
    } catch (...) {
      Log("periodic task ended: unknown failure");
    }
  });
  thread_ = std::thread([this] { io_.run(); });
}

void Task::Stop() {
  stopRequested_.store(true);
  // From inside Work the loop ends by itself after Work returns; joining here
  // would wait for ever.
  if (taskInWork == this) return;
  std::lock_guard lock(lifecycleMutex_);
  if (state_ == State::kMade) {
    state_ = State::kStopped;
    return;
  }
  if (state_ == State::kRunning) {
    state_ = State::kStopped;
    // The timer belongs to the loop's thread, so it is cancelled there. If
    // the loop has not reached its wait yet, it sees stopRequested_ first.
    asio::post(io_, [this] { timer_.cancel(); });
  }
  if (thread_.joinable()) thread_.join();
}

asio::awaitable<void> Task::Loop() {
  // A tick that fell while Work ran and waits to be taken.
  bool tickWaiting = false;
  for (;;) {
    if (stopRequested_.load()) co_return;
    if (!tickWaiting) {
      timer_.expires_at(nextTick_);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopRequested_.load()) co_return;
      nextTick_ += interval_;
    }
    tickWaiting = false;

    taskInWork = this;
    try {
      work_();
    } catch (const std::exception& e) {
      Logf("periodic task work failed: {}", OwnText(e.what()));
    } catch (...) {
      Log("periodic task work failed: unknown failure");
    }
    taskInWork = nullptr;

    // Ticks keep their grid (made + k * interval). Of those that fell during
    // Work, the first waits in the slot and the rest are lost.
    Clock::time_point now = Clock::now();
    if (now >= nextTick_) {
      tickWaiting = true;
      nextTick_ += ((now - nextTick_) / interval_ + 1) * interval_;
    }
  }
}

}  // namespace quivane
