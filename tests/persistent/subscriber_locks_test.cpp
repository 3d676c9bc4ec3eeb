// The per-id turns of deliveries: a second holder of one id waits for the
// first, in arrival order, while other ids never wait.
#include "persistent/subscriber_locks.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quivane {
namespace {

namespace asio = boost::asio;

// Takes `id`'s turn, notes it, and keeps it in `held` (or gives it back at
// once when `held` is null).
asio::awaitable<void> TakeTurn(SubscriberLocks& locks, std::string id, std::string who,
                               std::vector<std::string>& events,
                               std::optional<SubscriberLocks::Guard>* held) {
  SubscriberLocks::Guard turn = co_await locks.Lock(id);
  events.push_back(who);
  if (held) held->emplace(std::move(turn));
}

TEST(SubscriberLocksTest, OneIdTakesTurnsInArrivalOrderWhileOtherIdsGoOn) {
  asio::io_context io;
  SubscriberLocks locks;
  std::vector<std::string> events;
  std::optional<SubscriberLocks::Guard> firstTurn;
  asio::co_spawn(io, TakeTurn(locks, "A", "first A", events, &firstTurn), asio::detached);
  io.run();
  io.restart();
  asio::co_spawn(io, TakeTurn(locks, "A", "second A", events, nullptr), asio::detached);
  asio::co_spawn(io, TakeTurn(locks, "A", "third A", events, nullptr), asio::detached);
  asio::co_spawn(io, TakeTurn(locks, "B", "B", events, nullptr), asio::detached);
  // (poll: the waiting turns keep run() from returning.)
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"first A", "B"}));
  EXPECT_TRUE(locks.TEST_IsHeld("A"));
  EXPECT_FALSE(locks.TEST_IsHeld("B"));

  firstTurn.reset();
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"first A", "B", "second A", "third A"}));
  EXPECT_FALSE(locks.TEST_IsHeld("A"));
}

}  // namespace
}  // namespace quivane
