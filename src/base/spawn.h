// Starts a coroutine of the server whose failure, should one ever escape it,
// is logged rather than lost.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>

#include "base/log.h"

namespace quivane {

template <typename Executor>
void SpawnLogged(Executor&& executor, boost::asio::awaitable<void> task, const char* what) {
  boost::asio::co_spawn(std::forward<Executor>(executor), std::move(task),
                        [what](std::exception_ptr failure) {
                          if (!failure) return;
                          try {
                            std::rethrow_exception(failure);
                          } catch (const std::exception& e) {
                            Logf("unexpected failure in {}: {}", OwnText(what), OwnText(e.what()));
                          } catch (...) {
                            Logf("unexpected failure in {}", OwnText(what));
                          }
                        });
}

}  // namespace quivane
