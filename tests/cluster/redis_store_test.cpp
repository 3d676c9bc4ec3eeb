// The Redis store in-process against a real redis-server: a group of
// messages sent again (its reply lost with a connection) is stored once,
// however long after the first time it comes; an acknowledgement of a run
// taken before Redis lost its data removes nothing stored after the loss.
#include "cluster/redis_store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <optional>

#include "server/part_options.h"
#include "support/poll.h"
#include "support/redis_server.h"

namespace quivane::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::PollUntil;
using testing::RedisServer;

// Runs `task` on `io` until it returns.
template <typename T>
std::optional<T> Await(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(task),
                 [&](std::exception_ptr, T value) { result = std::move(value); });
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!result && std::chrono::steady_clock::now() < end) io.run_one_for(50ms);
  return result;
}

TEST(RedisStoreTest, AGroupSentAgainAfterItsMessagesExpiredIsStoredOnce) {
  if (!RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
  RedisServer redis;
  ASSERT_TRUE(redis.started());
  asio::io_context io;
  auto [endpoint, urlErr] = ParseRedisUrl(redis.url());
  ASSERT_FALSE(urlErr);
  server::ServerOptions serverOptions;
  serverOptions.ttlSeconds = 1;
  serverOptions.redisPrefix = "mk";
  RedisStoreOptions options =
      server::RedisDeliveryOptionsOf(serverOptions, {endpoint}, nullptr).store;
  RedisStore store(io.get_executor(), endpoint, options);
  std::optional<Error> started = Await(io, store.Start());
  ASSERT_TRUE(started && !*started) << (started ? started->text() : "no answer");

  // Copies are kept only for types some id is subscribed to.
  for (const char* type : {"news", "all"}) {
    std::optional<Error> subscribed = Await(io, store.Subscribe(std::string("id-") + type, type));
    ASSERT_TRUE(subscribed && !*subscribed);
  }
  const std::vector<RedisStore::TypedPayload> group{{"news", MakeMessage(std::string("one"))}};
  auto first = Await(io, store.Store(group, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, RedisStore::StoreOutcome::kStored) << first->reason;
  ASSERT_EQ(redis.Command({"GET", "mk:seq"}), "2");  // "all" and "news"
  // The messages expire, and only then is the group sent again (say after
  // a long outage of this server alone).
  ASSERT_TRUE(PollUntil([&] { return redis.Command({"EXISTS", "mk:msg:2"}) == "0"; }, 10s, 50ms));
  auto again = Await(io, store.Store(group, 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, RedisStore::StoreOutcome::kStored) << again->reason;
  EXPECT_EQ(redis.Command({"GET", "mk:seq"}), "2");
  store.Stop();
}

// A server's run is taken, Redis restarts empty, and a server that starts
// then reaches the new data set first: it numbers its messages from the
// start again. The first server's acknowledgement, sent once it is back,
// names numbers of the data set that was lost, and must not remove the new
// message that has one of them now.
TEST(RedisStoreTest, AnAcknowledgementFromBeforeADataLossRemovesNothingStoredAfterIt) {
  if (!RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
  RedisServer redis;
  ASSERT_TRUE(redis.started());
  asio::io_context io;
  auto [endpoint, urlErr] = ParseRedisUrl(redis.url());
  ASSERT_FALSE(urlErr);
  server::ServerOptions serverOptions;
  serverOptions.redisPrefix = "dl";
  const RedisStoreOptions options =
      server::RedisDeliveryOptionsOf(serverOptions, {endpoint}, nullptr).store;
  // Subscribes "x" to "news", stores `text` and fans it out to x's list.
  auto storeFor = [&](RedisStore& store, const std::string& text) {
    std::optional<Error> subscribed = Await(io, store.Subscribe("x", "news"));
    ASSERT_TRUE(subscribed && !*subscribed);
    auto stored = Await(io, store.Store({{"news", MakeMessage(text)}}, 1));
    ASSERT_TRUE(stored && stored->kind == RedisStore::StoreOutcome::kStored);
    for (;;) {
      auto step = Await(io, store.FanOut());
      ASSERT_TRUE(step && !step->err);
      if (step->head == 0) break;
    }
  };

  RedisStore before(io.get_executor(), endpoint, options);
  std::optional<Error> started = Await(io, before.Start());
  ASSERT_TRUE(started && !*started);
  storeFor(before, "old");
  auto run = Await(io, before.TakeRun("x", "before", 10));
  ASSERT_TRUE(run && run->kind == RedisStore::Run::kMessages);

  redis.Stop(/*keepData=*/false);
  ASSERT_TRUE(redis.Start());
  RedisStore after(io.get_executor(), endpoint, options);
  started = Await(io, after.Start());
  ASSERT_TRUE(started && !*started);
  storeFor(after, "new");
  ASSERT_EQ(redis.Command({"LRANGE", "dl:queue:x", "0", "-1"}), std::to_string(run->last));

  std::optional<Error> acknowledged =
      Await(io, before.AcknowledgeThrough("x", run->last, "before", run->dataSet));
  ASSERT_TRUE(acknowledged && !*acknowledged) << (acknowledged ? acknowledged->text() : "");
  auto next = Await(io, after.TakeRun("x", "after", 10));
  ASSERT_TRUE(next && next->kind == RedisStore::Run::kMessages);
  ASSERT_EQ(next->messages.size(), 1u);
  EXPECT_EQ(*next->messages[0].message, "new");
  before.Stop();
  after.Stop();
}

}  // namespace
}  // namespace quivane::cluster
