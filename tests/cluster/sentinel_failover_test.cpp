// A cluster whose Redis is a Sentinel-watched master with a replica: real
// redis-server processes, three sentinels and two of our servers. When the
// master dies the sentinels promote the replica, and the servers find it
// through them and go on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/poll.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMasterName = "orders";

std::vector<std::string> Texts(const std::string& stem, int count) {
  std::vector<std::string> texts;
  for (int i = 1; i <= count; ++i) texts.push_back(stem + std::to_string(i));
  return texts;
}

TEST(SentinelFailoverTest, ServersFollowThePromotedReplicaAndKeepDelivering) {
  if (!RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
  RedisServer master;
  RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master.port())});
  ASSERT_TRUE(master.started() && replica.started());
  ASSERT_TRUE(PollUntil(
      [&] { return replica.Command({"INFO", "replication"}).find("master_link_status:up") !=
                   std::string::npos; },
      20s, 20ms));
  std::vector<std::unique_ptr<RedisSentinel>> sentinels;
  std::string url = "redis-sentinel://";
  for (int i = 0; i < 3; ++i) {
    sentinels.push_back(std::make_unique<RedisSentinel>(kMasterName, master.port(), 2));
    ASSERT_TRUE(sentinels.back()->started());
    url += (i > 0 ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(sentinels.back()->port());
  }
  // A failover needs sentinels that know each other and the replica.
  for (auto& sentinel : sentinels) {
    ASSERT_TRUE(PollUntil(
        [&] {
          return sentinel->Command({"SENTINEL", "sentinels", kMasterName}).find("runid") !=
                     std::string::npos &&
                 sentinel->Command({"SENTINEL", "replicas", kMasterName})
                         .find(std::to_string(replica.port())) != std::string::npos;
        },
        30s, 50ms));
  }

  {
    // A master the sentinels do not watch ends the start with the reason.
    ServerProcess lost({"--redis", url + "/nosuch"});
    EXPECT_EQ(lost.WaitForExit(), 1) << lost.Log();
    EXPECT_NE(lost.Log().find("no sentinel told where the master 'nosuch' is"), std::string::npos)
        << lost.Log();
  }

  const std::vector<std::string> common{"--redis", url + "/" + kMasterName, "-i", "0"};
  ServerProcess first(common);
  ServerProcess second(common);
  ASSERT_TRUE(first.WaitUntilListening()) << first.Log();
  ASSERT_TRUE(second.WaitUntilListening()) << second.Log();
  auto subscriber = WsClient::Connect(second.port(), "/receive/news");
  auto publisher = WsClient::Connect(first.port(), "/send/news");
  ASSERT_TRUE(subscriber && publisher);
  // Once a warm-up crosses, the subscriber's server reads the stream.
  for (int i = 0; i < 100 && !subscriber->Receive(100ms); ++i) ASSERT_TRUE(publisher->SendText("warm"));
  while (subscriber->Receive(300ms)) {
  }
  for (const auto& text : Texts("before", 20)) ASSERT_TRUE(publisher->SendText(text));
  for (const auto& text : Texts("before", 20)) EXPECT_EQ(subscriber->Receive(10s), text);

  master.Kill();
  ASSERT_TRUE(PollUntil(
      [&] {
        return sentinels[0]->Command({"SENTINEL", "get-master-addr-by-name", kMasterName}) ==
               "127.0.0.1\n" + std::to_string(replica.port());
      },
      40s, 50ms))
      << "the sentinels did not promote the replica";
  EXPECT_EQ(replica.Command({"ROLE"}).substr(0, 6), "master");

  // Published once the new master is known: held while the servers find
  // it, then every one arrives in order.
  for (const auto& text : Texts("after", 20)) ASSERT_TRUE(publisher->SendText(text));
  for (const auto& text : Texts("after", 20)) {
    auto received = subscriber->Receive(30s);
    ASSERT_EQ(received, text) << first.Log() << second.Log();
  }
  EXPECT_EQ(subscriber->Receive(300ms), std::nullopt);
  EXPECT_NE(first.Log().find("the publishing connection to Redis at redis-sentinel://"),
            std::string::npos)
      << first.Log();
}

}  // namespace
}  // namespace quivane::testing
