// Persistent mode over Redis shards that fail, through the real binary over
// real redis-servers: a shard that stops answering holds back only its own
// ids while the others keep receiving (up to a backlog of its own), and
// gets everything once it answers again; a shard (or a single Redis) that comes back without its
// data has the ids connected to it subscribed again, so they keep receiving, and those it cannot
// subscribe again are named and their connections closed, so that they come back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/shard_map.h"
#include "server/server_options.h"
#include "support/cluster_fixture.h"
#include "support/poll.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/ws_client.h"
#include "server/live_server.h"

namespace quivane::testing::shard_faults {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrefix = "sf";

class ShardFaultsTest : public ShardedClusterTest {
 protected:
  // An id that lives on shard `index`.
  std::string IdOnShard(size_t index, const std::string& stem) const {
    for (int n = 0;; ++n) {
      std::string id = stem + std::to_string(n);
      if (cluster::ShardOf(id, shards_.size()) == index) return id;
    }
  }
};

std::vector<std::string> Numbered(const std::string& stem, int from, int to) {
  std::vector<std::string> texts;
  for (int i = from; i < to; ++i) texts.push_back(stem + " " + std::to_string(i));
  return texts;
}

// What `subscriber` receives up to and including `last` (or until nothing
// comes for a while).
std::vector<std::string> ReceiveThrough(WsClient& subscriber, const std::string& last) {
  std::vector<std::string> received;
  while (auto message = subscriber.Receive(20s)) {
    received.push_back(*message);
    if (*message == last) break;
  }
  return received;
}

TEST_F(ShardFaultsTest, AShardThatStopsAnsweringHoldsBackOnlyItsOwnIds) {
  StartShards(2);
  auto server = StartClusterServer(AllShards(), kPrefix, {"-p", "-i", "0"});
  const std::string healthyId = IdOnShard(0, "healthy");
  const std::string frozenId = IdOnShard(1, "frozen");
  auto healthy = SubscribeId(*server, *shards_[0], kPrefix, healthyId);
  auto frozen = SubscribeId(*server, *shards_[1], kPrefix, frozenId);
  auto publisher = WsClient::Connect(server->port(), "/send/news");
  ASSERT_TRUE(healthy && frozen && publisher);

  // Cut off: its connections stay open and nothing answers on them.
  shards_[1]->Pause();
  const std::vector<std::string> sent = Numbered("m", 0, 200);
  for (const std::string& message : sent) ASSERT_TRUE(publisher->SendText(message));
  EXPECT_EQ(ReceiveThrough(*healthy, "m 199"), sent) << server->Log();

  // Back: what waited for it arrives in order, once.
  shards_[1]->Resume();
  EXPECT_EQ(ReceiveThrough(*frozen, "m 199"), sent) << server->Log();
  EXPECT_EQ(frozen->Receive(300ms), std::nullopt);
  EXPECT_EQ(healthy->Receive(300ms), std::nullopt);
}

// The backlog of a shard that is away has a bound of its own, far above
// what may wait for the shards that answer: the other shard's ids keep
// receiving well past the waiting limits while it is frozen, until its
// backlog is full; then every publisher is held, and nothing is lost.
TEST_F(ShardFaultsTest, AnAwayShardsBacklogHasItsOwnBoundPastTheWaitingLimits) {
  StartShards(2);
  // "m N" for "news": counted as its bytes, its type's and 128 more.
  constexpr size_t kBacklogMessages = 300;
  server::ServerOptions options;
  options.interval = 0s;
  options.persistent = true;
  options.redisUrl = AllShards();
  options.redisPrefix = kPrefix;
  options.redisShardWait = 100ms;
  options.maxWaitingStores = 8;
  options.awayShardBytes = kBacklogMessages * (std::string("m 100").size() + 4 + 128);
  LiveServer server(options);
  const std::string healthyId = IdOnShard(0, "healthy");
  const std::string frozenId = IdOnShard(1, "frozen");
  std::vector<std::unique_ptr<WsClient>> subscribers;
  for (const std::string& id : {healthyId, frozenId}) {
    subscribers.push_back(WsClient::Connect(server.port(), "/receive/news?subscriberId=" + id));
    ASSERT_NE(subscribers.back(), nullptr);
    const RedisServer& home = *shards_[cluster::ShardOf(id, shards_.size())];
    WaitForRedis(home, {"SISMEMBER", std::string(kPrefix) + ":subs:news", id}, "1");
  }
  WsClient& healthy = *subscribers[0];
  WsClient& frozen = *subscribers[1];
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_NE(publisher, nullptr);

  shards_[1]->Pause();
  const std::vector<std::string> sent = Numbered("m", 0, 2 * kBacklogMessages);
  for (const std::string& message : sent) ASSERT_TRUE(publisher->SendText(message));
  // Far past the 8 that may wait for the shards that answer.
  const std::vector<std::string> first(sent.begin(), sent.begin() + kBacklogMessages / 2);
  std::vector<std::string> got = ReceiveThrough(healthy, first.back());
  ASSERT_EQ(got, first) << "the publisher was held before the away shard's backlog was full";
  // Then the backlog fills and the publisher is held: the healthy id gets
  // no more than the backlog's bound and the groups on their way.
  while (auto message = healthy.Receive(1s)) got.push_back(*message);
  EXPECT_LT(got.size(), kBacklogMessages + 64) << "the away shard's backlog is not bounded";

  // Back: each id gets everything, in order, once.
  shards_[1]->Resume();
  if (got.size() < sent.size()) {
    const std::vector<std::string> rest = ReceiveThrough(healthy, sent.back());
    got.insert(got.end(), rest.begin(), rest.end());
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(ReceiveThrough(frozen, sent.back()), sent);
  EXPECT_EQ(frozen.Receive(300ms), std::nullopt);
  EXPECT_EQ(healthy.Receive(300ms), std::nullopt);
}

TEST_F(ShardFaultsTest, AShardBackWithoutItsDataHasTheConnectedIdsSubscribedAgain) {
  for (size_t shardCount : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(shardCount) + " shard(s)");
    StartShards(shardCount);
    auto server = StartClusterServer(AllShards(), kPrefix, {"-p", "-i", "0"});
    RedisServer& emptied = *shards_.back();
    const std::string id = IdOnShard(shardCount - 1, "kept");
    auto subscriber = SubscribeId(*server, emptied, kPrefix, id);
    auto publisher = WsClient::Connect(server->port(), "/send/news");
    ASSERT_TRUE(subscriber && publisher);
    const std::vector<std::string> before = Numbered("before", 0, 10);
    for (const std::string& message : before) ASSERT_TRUE(publisher->SendText(message));
    ASSERT_EQ(ReceiveThrough(*subscriber, "before 9"), before);

    emptied.Stop(false);  // without saving: it comes back empty
    ASSERT_TRUE(emptied.Start());
    EXPECT_TRUE(server->WaitForLog("came back without its data")) << server->Log();
    EXPECT_TRUE(server->WaitForLog("1 subscription(s) of ids connected here were made again"))
        << server->Log();
    const std::vector<std::string> after = Numbered("after", 0, 50);
    for (const std::string& message : after) ASSERT_TRUE(publisher->SendText(message));
    EXPECT_EQ(ReceiveThrough(*subscriber, "after 49"), after) << server->Log();
    EXPECT_EQ(subscriber->Receive(300ms), std::nullopt);
  }
}

// Back with another data set that refuses the subscription (its key holds
// a string): the id is named in the log and its connection closed with
// 1012, so its client comes back, rather than left open receiving nothing.
TEST_F(ShardFaultsTest, AnIdThatCannotBeSubscribedAgainIsNamedAndItsConnectionClosed) {
  for (size_t shardCount : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(shardCount) + " shard(s)");
    StartShards(shardCount);
    auto server = StartClusterServer(AllShards(), kPrefix, {"-p", "-i", "0"});
    RedisServer& emptied = *shards_.back();
    const std::string id = IdOnShard(shardCount - 1, "refused");
    auto subscriber = SubscribeId(*server, emptied, kPrefix, id);
    ASSERT_NE(subscriber, nullptr);

    // The data set it comes back with: only a string where the
    // subscriptions of "news" were.
    ASSERT_EQ(emptied.Command({"FLUSHALL"}), "OK");
    ASSERT_EQ(emptied.Command({"SET", std::string(kPrefix) + ":subs:news", "not a set"}), "OK");
    emptied.Stop(/*keepData=*/true);
    ASSERT_TRUE(emptied.Start());
    EXPECT_TRUE(server->WaitForLog("could not be subscribed again")) << server->Log();
    EXPECT_NE(server->Log().find("their 1 connection(s) here are closed (1012) so that they "
                                 "come back: '" +
                                 id + "' for 'news' (WRONGTYPE"),
              std::string::npos)
        << server->Log();
    EXPECT_EQ(subscriber->Receive(20s), std::nullopt);
    EXPECT_TRUE(subscriber->closed());
    EXPECT_EQ(subscriber->closeCode(), std::optional<uint16_t>(1012));
  }
}

}  // namespace
}  // namespace quivane::testing::shard_faults
