// The rendezvous channel: hand-overs complete only when taken, close fails
// waiting senders, interrupt wakes the receiver.
#include "base/rendezvous.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace quivane {
namespace {

namespace asio = boost::asio;

TEST(RendezvousTest, SendCompletesOnlyWhenTaken) {
  asio::io_context io;
  Rendezvous<int> channel(io.get_executor());
  std::vector<std::string> events;
  // The coroutine works on the test's locals by reference, so it has to finish before they go out
  // of scope; io.run() below sees to that.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          bool taken = co_await channel.Send(i);
          events.push_back("sent " + std::to_string(i) + (taken ? "" : " lost"));
        }
      },
      asio::detached);
  // poll() runs what is ready and returns instead of waiting, which leaves the sender suspended
  // inside its first Send.
  io.poll();
  EXPECT_TRUE(events.empty());  // nobody has taken anything yet
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          auto value = co_await channel.Receive();
          events.push_back("got " + std::to_string(value.value_or(-1)));
        }
      },
      asio::detached);
  io.run();
  // A send never completes before the receiver has taken its value, i.e.
  // "sent i" always follows "got i-1"'s receive and precedes nothing of i+1.
  std::vector<std::string> expected_gets{"got 0", "got 1", "got 2"};
  std::vector<std::string> gets;
  int sent = 0, got = 0;
  for (const auto& e : events) {
    if (e.rfind("got", 0) == 0) {
      gets.push_back(e);
      ++got;
    } else {
      ++sent;
      // After a hand-over either coroutine may log first, so sends may lead receives by one. "sent
      // 0" before "got 0" gives 1 <= 1 and passes; "sent 0", "sent 1" with no receive between
      // gives 2 <= 1 and fails.
      EXPECT_LE(sent, got + 1) << e;
    }
  }
  EXPECT_EQ(gets, expected_gets);
  EXPECT_EQ(sent, 3);
}

TEST(RendezvousTest, CloseFailsWaitingAndLaterSendsAndWakesReceiver) {
  asio::io_context io;
  Rendezvous<int> channel(io.get_executor());
  int lost = 0;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (!co_await channel.Send(1)) ++lost;
        },
        asio::detached);
  }
  // All five senders have to be waiting before Close, or the test would cover only sends made
  // after it.
  io.poll();
  channel.Close();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (!co_await channel.Send(2)) ++lost;
        auto value = co_await channel.Receive();
        EXPECT_FALSE(value.has_value());
      },
      asio::detached);
  io.run();
  // Five sends that were waiting plus the one started after Close.
  EXPECT_EQ(lost, 6);
}

TEST(RendezvousTest, InterruptWakesReceiverWithoutClosing) {
  asio::io_context io;
  Rendezvous<int> channel(io.get_executor());
  std::vector<int> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto first = co_await channel.Receive();
        got.push_back(first.value_or(-1));
        auto second = co_await channel.Receive();
        got.push_back(second.value_or(-1));
      },
      asio::detached);
  // The receiver has to be suspended in its first Receive before Interrupt. The second poll lets
  // it record the empty result and wait again before any sender exists.
  io.poll();
  channel.Interrupt();
  io.poll();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await channel.Send(7); }, asio::detached);
  io.run();
  // -1 marks the empty result of the interrupt; 7 arriving afterwards shows that the channel
  // stayed open.
  EXPECT_EQ(got, (std::vector<int>{-1, 7}));
}

TEST(RendezvousTest, WaitingSendersAreServedInOrderAndTrySendDoesNotOvertakeThem) {
  asio::io_context io;
  Rendezvous<int> channel(io.get_executor());
  int early = 1;
  EXPECT_FALSE(channel.TrySend(early));  // nobody receives yet
  std::vector<std::string> events;
  for (int i = 2; i <= 4; ++i) {
    // i is captured by value because the coroutine body first runs in poll(), when the loop
    // variable is gone.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          bool taken = co_await channel.Send(i);
          events.push_back("sent " + std::to_string(i) + (taken ? "" : " lost"));
        },
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(channel.WaitingSenders(), 3u);
  int late = 5;
  EXPECT_FALSE(channel.TrySend(late));

  // TryReceive takes from the oldest waiting sender without a receiving coroutine. The poll that
  // follows lets the two released senders resume and log.
  EXPECT_EQ(channel.TryReceive(), 2);
  EXPECT_EQ(channel.TryReceive(), 3);
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"sent 2", "sent 3"}));

  // Only the sender of 4 is still waiting, so its Send returns false and it logs "lost".
  channel.Close();
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"sent 2", "sent 3", "sent 4 lost"}));
  EXPECT_FALSE(channel.TrySend(late));
}

}  // namespace
}  // namespace quivane
