// Runs blocking work (LevelDB, libcurl) on a small shared thread pool, so it
// never stalls the thread that serves sockets; the awaiting coroutine resumes
// on its own executor with the result. The process owns the one pool; any
// thread or coroutine may submit work.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quivane {

// The process-wide pool for blocking calls, made on first use.
boost::asio::thread_pool& BlockingPool();

// How many RunBlocking jobs have not yet handed their result back. An
// io_context that a job will post to must outlive it: tests that tear a
// server down wait for this to reach zero first.
std::atomic<size_t>& BlockingJobsInFlight();

// co_await RunBlockingOn(pool, [&] { return db.Get(...); }) runs the
// callable on `pool` and resumes the caller on its executor with the
// result. An exception thrown by the callable is rethrown in the caller.
template <typename F>
auto RunBlockingOn(boost::asio::thread_pool& pool, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto outcome =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                           void(std::exception_ptr, std::optional<Stored>)>(
          [&pool](auto handler, F callable) {
            auto home = boost::asio::get_associated_executor(handler);
            // Counts as work of the caller's context until the pool thread is
            // done with it: posting the result wakes that context after queueing
            // the handler, and its run() must not return (and the context be
            // destroyed) in between.
            auto homeWork = boost::asio::make_work_guard(home);
            ++BlockingJobsInFlight();
            boost::asio::post(pool, [handler = std::move(handler), callable = std::move(callable),
                                     home, homeWork = std::move(homeWork)]() mutable {
              std::exception_ptr failure;
              std::optional<Stored> result;
              {
                // The job, and whatever it holds, is gone before the result is
                // handed back and before the job stops counting as in flight.
                F job = std::move(callable);
                try {
                  if constexpr (std::is_void_v<R>) {
                    job();
                    result.emplace(true);
                  } else {
                    result.emplace(job());
                  }
                } catch (...) {
                  failure = std::current_exception();
                }
              }
              boost::asio::post(home, [handler = std::move(handler), failure,
                                       result = std::move(result)]() mutable {
                std::move(handler)(failure, std::move(result));
              });
              homeWork.reset();
              --BlockingJobsInFlight();
            });
          },
          boost::asio::use_awaitable, std::move(work));
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

// RunBlockingOn the process-wide blocking pool.
template <typename F>
auto RunBlocking(F work) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  return RunBlockingOn(BlockingPool(), std::move(work));
}

}  // namespace quivane
