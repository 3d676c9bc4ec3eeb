// The store receipt's wait.
#include "pubsub/event.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quivane::pubsub {

boost::asio::awaitable<void> StoreReceipt::Wait() {
  // Done may come first, with no wait to cancel.
  if (finished_) co_return;
  done_.expires_at(boost::asio::steady_timer::time_point::max());
  // as_tuple returns the error of Done's cancel instead of throwing.
  co_await done_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace quivane::pubsub
