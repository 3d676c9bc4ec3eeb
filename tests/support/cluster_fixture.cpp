// The cluster tests' shared fixture (see cluster_fixture.h).
#include "support/cluster_fixture.h"

#include <algorithm>

#include "support/poll.h"

namespace quivane::testing {

using namespace std::chrono_literals;

std::unique_ptr<ServerProcess> StartClusterServer(const std::string& redisUrl,
                                                  const std::string& prefix,
                                                  std::vector<std::string> extra) {
  // Four I/O threads whatever the machine: the stream reader's batches
  // then reach subscribers on threads other than its own.
  std::vector<std::string> args{"--redis", redisUrl, "--redisprefix", prefix, "--threads", "4"};
  // The failure below is not fatal: a server that never listened is still returned, with its log
  // in the test's output.
  args.insert(args.end(), extra.begin(), extra.end());
  auto server = std::make_unique<ServerProcess>(args);
  EXPECT_TRUE(server->WaitUntilListening()) << server->Log();
  return server;
}

bool ClusterTest::WaitForRedis(const RedisServer& redis, const std::vector<std::string>& args,
                               const std::string& expected, std::chrono::seconds deadline) {
  // Asks every 20 ms. The failure text below asks once more, so it may show a newer answer than
  // the last one compared.
  if (PollUntil([&] { return redis.Command(args) == expected; }, deadline, 20ms)) return true;
  std::string command;
  for (size_t i = 0; i < std::min<size_t>(2, args.size()); ++i) command += " " + args[i];
  ADD_FAILURE() << "Redis" << command << " stayed '" << redis.Command(args) << "', expected '"
                << expected << "'";
  return false;
}

std::unique_ptr<WsClient> ClusterTest::SubscribeId(const ServerProcess& server,
                                                   const RedisServer& redis,
                                                   const std::string& prefix, const std::string& id,
                                                   const std::string& type) {
  // The id and type go into the URL unescaped, so they must be URL-safe.
  auto client = WsClient::Connect(server.port(), "/receive/" + type + "?subscriberId=" + id);
  EXPECT_NE(client, nullptr);
  // A finished connect does not show that the subscription is stored. For prefix "p", type "news"
  // and id "s1" this waits until SISMEMBER p:subs:news s1 answers 1.
  WaitForRedis(redis, {"SISMEMBER", prefix + ":subs:" + type, id}, "1");
  return client;
}

void ShardedClusterTest::StartShards(size_t count) {
  shards_.clear();
  for (size_t i = 0; i < count; ++i) {
    shards_.push_back(std::make_unique<RedisServer>());
    // ASSERT leaves only this function, so shards_ may then be shorter than `count`.
    ASSERT_TRUE(shards_.back()->started());
  }
}

std::string ShardedClusterTest::ShardList(const std::vector<size_t>& order) const {
  std::string list;
  // Order {2, 0} gives the third shard's URL, a comma, then the first's. Indexes are unchecked and
  // must be below shards_.size().
  for (size_t index : order) list += (list.empty() ? "" : ",") + shards_[index]->url();
  return list;
}

std::string ShardedClusterTest::AllShards() const {
  std::vector<size_t> order;
  for (size_t i = 0; i < shards_.size(); ++i) order.push_back(i);
  return ShardList(order);
}

}  // namespace quivane::testing
