// Task: one piece of work run again and again, once per fixed interval, on a
// thread of its own, until Stop(). The maker owns the Task (a unique_ptr);
// Start() and Stop() may be called from any thread, never from inside Work.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/errors.h"

namespace quivane {

class Task {
 public:
  // The work of one tick. It may block (a LevelDB vacuum, an HTTP request):
  // it runs on the task's own thread, whose io_context serves nothing but
  // this task's loop, so it never stalls a socket thread. An exception that
  // escapes Work is logged ("periodic task work failed: <what>") and the loop
  // goes on with the next tick.
  using Work = std::function<void()>;

  // Makes a task; its timer starts counting now, so the first run of `work`
  // comes one interval after this call, whenever Start() is called. An
  // interval of zero or less is refused with the error
  // "task interval must be greater than zero, got <n>ns" and no task.
  static Result<std::unique_ptr<Task>> Make(std::chrono::nanoseconds interval, Work work);

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Stops the task (see Stop) before it goes.
  ~Task();

  // Starts the loop on the task's own new thread and returns at once. Each
  // tick runs Work there; Work never runs twice at the same time. Ticks are
  // not queued up: a tick that falls while Work runs waits in a single slot
  // and every further one is lost, so a Work that overruns is followed by
  // exactly one immediate run and then by the regular ticks. Calling Start()
  // a second time, or after Stop(), does nothing.
  void Start();

  // Stops the timer and ends the loop, and returns only when a running Work
  // has returned and the loop's thread has ended; no Work begins after Stop()
  // has returned. Returns at once on a task that was never started or is
  // already stopped. Concurrent calls all wait. Must not be called from
  // inside Work (it would wait for itself); if it is, it only asks the loop
  // to end and returns.
  void Stop();

 private:
  Task(std::chrono::nanoseconds interval, Work work);

  boost::asio::awaitable<void> Loop();

  const std::chrono::nanoseconds interval_;
  const Work work_;

  // Owned by the loop once Start() has run; before that only by the maker.
  boost::asio::io_context io_{1};
  boost::asio::steady_timer timer_{io_};
  std::chrono::steady_clock::time_point nextTick_;

  // Set by Stop() from any thread; the loop reads it before each wait and
  // before each run of Work.
  std::atomic<bool> stopRequested_{false};

  // Guards the lifecycle; held by Stop() while it waits for the thread, so a
  // concurrent Stop() waits too.
  std::mutex lifecycleMutex_;
  enum class State { kMade, kRunning, kStopped } state_ = State::kMade;
  std::thread thread_;
};

}  // namespace quivane
