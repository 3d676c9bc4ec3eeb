// The stream bus in-process against a real redis-server: a reader that the
// stream's cap passes while it is busy counts exactly what it missed, says
// so, and goes on from the oldest entry; what comes next still arrives. A
// reader that finds the stream gone back counts what it had read of the lost
// entries, and what it knew was there and had not read yet.
#include "cluster/stream_bus.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "server/part_options.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

namespace quivane::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LogCapture;
using testing::RedisServer;

// What the dispatcher would be: records each message, and holds the one
// numbered `holdAt` (from 1) until the gate opens (a server busy with a slow
// fan-out).
struct SlowDispatcher {
  explicit SlowDispatcher(asio::io_context& io, size_t holdAtMessage = 1)
      : gate(io), holdAt(holdAtMessage) {
    gate.expires_at(Clock::time_point::max());
  }
  asio::steady_timer gate;
  const size_t holdAt;
  std::vector<std::string> delivered;
};

asio::awaitable<void> Take(SlowDispatcher* dispatcher, std::string type, Message data) {
  dispatcher->delivered.push_back(*data);
  if (dispatcher->delivered.size() == dispatcher->holdAt) {
    co_await dispatcher->gate.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool RunUntil(asio::io_context& io, const std::function<bool()>& done,
              std::chrono::seconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) io.run_one_for(50ms);
  return done();
}

// Starts `bus` with `deliver`, running `io` until it has.
bool StartBus(asio::io_context& io, const std::shared_ptr<StreamBus>& bus,
              MessageRelay::Deliver deliver) {
  auto started = std::make_shared<bool>(false);
  asio::co_spawn(
      io,
      [bus, started, deliver = std::move(deliver)]() mutable -> asio::awaitable<void> {
        Error err = co_await bus->Start(std::move(deliver));
        EXPECT_FALSE(err) << err.text();
        *started = true;
      },
      asio::detached);
  return RunUntil(io, [&] { return *started; });
}

// What hands the bus's messages to `dispatcher`.
MessageRelay::Deliver DeliverTo(SlowDispatcher& dispatcher) {
  return [&dispatcher](RelayedMessage message) {
    return Take(&dispatcher, std::move(message.type), std::move(message.data));
  };
}

TEST(StreamBusTest, AReaderPassedByTheCapCountsWhatItMissedAndGoesOn) {
  if (!RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
  // Small stream nodes, so that a cap of 50 trims in small steps.
  RedisServer redis({"--stream-node-max-entries", "10"});
  ASSERT_TRUE(redis.started());
  LogCapture log;
  asio::io_context io;
  auto [endpoint, urlErr] = ParseRedisUrl(redis.url());
  ASSERT_FALSE(urlErr);
  StreamBusOptions options = server::StreamBusOptionsOf({});
  options.prefix = "trim";
  options.maxLength = 50;
  options.readBatch = 16;
  options.checkAfter = std::chrono::milliseconds(0);  // a cap this small passes at once
  auto bus = std::make_shared<StreamBus>(io.get_executor(), endpoint, options);
  SlowDispatcher dispatcher(io);
  ASSERT_TRUE(StartBus(io, bus, DeliverTo(dispatcher)));

  auto add = [&](const std::string& payload) {
    return redis.Command(
        {"XADD", "trim:stream", "MAXLEN", "~", "50", "*", "type", "t", "payload", payload});
  };
  add("m0");
  ASSERT_TRUE(RunUntil(io, [&] { return dispatcher.delivered.size() == 1; }));
  // While the first message is held, 999 more pass through the capped stream.
  redis.Command({"EVAL",
                 "for i = 1, 999 do redis.call('XADD', KEYS[1], 'MAXLEN', '~', '50', '*', "
                 "'type', 't', 'payload', 'm' .. i) end",
                 "1", "trim:stream"});
  dispatcher.gate.cancel();
  ASSERT_TRUE(RunUntil(io, [&] { return dispatcher.delivered.size() + bus->missed() >= 1000; }))
      << dispatcher.delivered.size() << " delivered, " << bus->missed() << " missed";

  EXPECT_GT(bus->missed(), 900u);
  EXPECT_EQ(dispatcher.delivered.size() + bus->missed(), 1000u);  // an exact count
  EXPECT_EQ(dispatcher.delivered.back(), "m999");
  // What was delivered after the gap is the stream's tail, in order.
  const size_t tail = dispatcher.delivered.size() - 1;
  for (size_t i = 0; i < tail; ++i) {
    EXPECT_EQ(dispatcher.delivered[1 + i], "m" + std::to_string(1000 - tail + i));
  }
  EXPECT_TRUE(
      log.WaitFor(fmt::format("{} message(s) were trimmed before it read them", bus->missed())))
      << log.Contents();

  add("after");
  ASSERT_TRUE(RunUntil(io, [&] { return dispatcher.delivered.back() == "after"; }));
  EXPECT_EQ(dispatcher.delivered.size() + bus->missed(), 1001u);

  bus->Stop();
  io.run_for(300ms);
  bus.reset();
}

// A message whose XADD was under way when the publishing connection died is
// sent again; readers drop the second copy by its origin and number.
TEST(StreamBusTest, AMessageSentTwiceIsDeliveredOnce) {
  if (!RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
  RedisServer redis;
  ASSERT_TRUE(redis.started());
  asio::io_context io;
  auto [endpoint, urlErr] = ParseRedisUrl(redis.url());
  ASSERT_FALSE(urlErr);
  StreamBusOptions options = server::StreamBusOptionsOf({});
  options.link.backoffFirst = 10ms;
  auto bus = std::make_shared<StreamBus>(io.get_executor(), endpoint, options);
  std::vector<std::string> delivered;
  ASSERT_TRUE(StartBus(io, bus, [&delivered](RelayedMessage message) {
    delivered.push_back(message.type + "/" + *message.data);
    return []() -> asio::awaitable<void> { co_return; }();
  }));
  int published = 0;
  auto publish = [&](std::string payload) {
    asio::co_spawn(
        io,
        [&, payload]() -> asio::awaitable<void> {
          co_await bus->Publish("t", MakeMessage(payload));
          ++published;
        },
        asio::detached);
  };
  publish("one");
  ASSERT_TRUE(RunUntil(io, [&] { return published == 1 && delivered.size() == 1; }));
  // Copy the entry as a resend after a lost reply would write it: same
  // origin field, same number.
  std::string entry = redis.Command({"XREVRANGE", "quivane:stream", "+", "-", "COUNT", "1"});
  const std::string origin = entry.substr(entry.rfind('\n') + 1);
  ASSERT_NE(origin.find(':'), std::string::npos) << entry;
  redis.Command({"XADD", "quivane:stream", "*", "type", "t", "payload", "one", "origin", origin});
  publish("two");
  ASSERT_TRUE(RunUntil(io, [&] { return published == 2 && delivered.size() >= 2; }));
  io.run_for(200ms);
  EXPECT_EQ(delivered, (std::vector<std::string>{"t/one", "t/two"}));

  bus->Stop();
  io.run_for(300ms);
  bus.reset();
}

// Redis restarts from a snapshot taken when the stream held e1..e3, while
// the reader, held at e5 (its batch read up to e8 at most), had seen it
// count ten entries: it counts those it had read that are gone, and at
// least those it knew of and had not read, then reads on after e3.
TEST(StreamBusTest, AStreamThatWentBackCountsWhatTheReaderHadReadAndWhatItKnewWasThere) {
  if (!RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
  RedisServer redis;
  ASSERT_TRUE(redis.started());
  LogCapture log;
  asio::io_context io;
  auto [endpoint, urlErr] = ParseRedisUrl(redis.url());
  ASSERT_FALSE(urlErr);
  StreamBusOptions options = server::StreamBusOptionsOf({});
  options.prefix = "back";
  options.readBatch = 4;
  options.checkAfter = std::chrono::milliseconds(0);  // every read after one that delivered
  options.link.backoffFirst = 10ms;
  auto bus = std::make_shared<StreamBus>(io.get_executor(), endpoint, options);
  SlowDispatcher dispatcher(io, 5);
  ASSERT_TRUE(StartBus(io, bus, DeliverTo(dispatcher)));

  auto add = [&](int n) {
    redis.Command({"XADD", "back:stream", "*", "type", "t", "payload", "e" + std::to_string(n),
                   "origin", "elsewhere:" + std::to_string(n)});
  };
  for (int n = 1; n <= 3; ++n) add(n);
  ASSERT_EQ(redis.Command({"SAVE"}), "OK");
  for (int n = 4; n <= 10; ++n) add(n);
  ASSERT_TRUE(RunUntil(io, [&] { return dispatcher.delivered.size() == 5; }));

  redis.Stop(/*keepData=*/false);  // the snapshot stays, and is loaded
  ASSERT_TRUE(redis.Start());
  dispatcher.gate.cancel();
  ASSERT_TRUE(RunUntil(io, [&] { return log.Contents().find("went back") != std::string::npos; }))
      << log.Contents();
  // The rest of the held entry's batch went out first.
  const size_t read = dispatcher.delivered.size();
  ASSERT_TRUE(read >= 5 && read <= 8) << read;
  EXPECT_TRUE(log.WaitFor(
      fmt::format("; {} entr(ies) this server had read are not in it any more", read - 3)))
      << log.Contents();
  EXPECT_TRUE(log.WaitFor(
      fmt::format("also lost at least {} entr(ies) this server had not read yet", 10 - read)))
      << log.Contents();
  add(11);
  ASSERT_TRUE(RunUntil(io, [&] { return dispatcher.delivered.back() == "e11"; }));
  std::vector<std::string> expected;
  for (size_t n = 1; n <= read; ++n) expected.push_back("e" + std::to_string(n));
  expected.push_back("e11");
  EXPECT_EQ(dispatcher.delivered, expected);

  bus->Stop();
  io.run_for(300ms);
  bus.reset();
}

}  // namespace
}  // namespace quivane::cluster
