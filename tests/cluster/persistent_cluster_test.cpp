// Persistent mode in a cluster, on real binaries and a real redis-server:
// subscriber ids that come back to any server get what was published
// anywhere while they were away, once each, and a killed server or an
// expired message leaves nothing behind that should not be there.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cluster_fixture.h"
#include "support/poll.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kClusterPrefix = "pt";

class PersistentClusterTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    if (IsSkipped()) return;
    redis_ = std::make_unique<RedisServer>();
    ASSERT_TRUE(redis_->started());
  }

  std::unique_ptr<ServerProcess> StartServer(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "-p");
    return StartClusterServer(redis_->url(), kClusterPrefix, std::move(extra));
  }

  std::string Redis(const std::vector<std::string>& args) { return redis_->Command(args); }

  bool WaitForRedis(const std::vector<std::string>& args, const std::string& expected,
                    std::chrono::seconds deadline = 20s) {
    return ClusterTest::WaitForRedis(*redis_, args, expected, deadline);
  }

  std::unique_ptr<WsClient> Subscribe(const ServerProcess& server, const std::string& id,
                                      const std::string& type = "news") {
    return SubscribeId(server, *redis_, kClusterPrefix, id, type);
  }

  // Publishes `texts` on `server` and waits until `id`'s queue holds
  // `expectedLength` keys.
  void Publish(const ServerProcess& server, const std::vector<std::string>& texts,
               const std::string& id, int expectedLength) {
    auto publisher = WsClient::Connect(server.port(), "/send/news");
    ASSERT_NE(publisher, nullptr);
    for (const auto& text : texts) ASSERT_TRUE(publisher->SendText(text));
    WaitForRedis({"LLEN", QueueKey(id)}, std::to_string(expectedLength));
    publisher->Close(1000);
  }

  static std::string QueueKey(const std::string& id) {
    return std::string(kClusterPrefix) + ":queue:" + id;
  }

  static std::vector<std::string> Numbered(const std::string& stem, int from, int to) {
    std::vector<std::string> texts;
    for (int i = from; i <= to; ++i) texts.push_back(stem + " " + std::to_string(i));
    return texts;
  }

  std::unique_ptr<RedisServer> redis_;
};

TEST_F(PersistentClusterTest, AnIdThatComesBackToAnotherServerGetsEverythingInOrderOnce) {
  auto a = StartServer({"-i", "0"});
  auto b = StartServer({"-i", "0"});
  Subscribe(*a, "s1").reset();  // subscribed on A, then away
  Publish(*a, Numbered("from A", 1, 4), "s1", 4);
  Publish(*b, Numbered("from B", 1, 4), "s1", 8);

  auto back = Subscribe(*b, "s1");
  std::vector<std::string> expected = Numbered("from A", 1, 4);
  for (auto& text : Numbered("from B", 1, 4)) expected.push_back(text);
  for (const auto& text : expected) EXPECT_EQ(back->Receive(10s), text);
  // Delivered means gone from the id's queue, so no later connection gets
  // them again.
  WaitForRedis({"LLEN", QueueKey("s1")}, "0");

  auto publisher = WsClient::Connect(a->port(), "/send/news");
  ASSERT_TRUE(publisher->SendText("new one"));
  EXPECT_EQ(back->Receive(10s), "new one");
  EXPECT_EQ(back->Receive(500ms), std::nullopt);
  back.reset();
  auto again = Subscribe(*a, "s1");
  EXPECT_EQ(again->Receive(1s), std::nullopt);
}

TEST_F(PersistentClusterTest, TwoConnectionsOfOneIdOnTwoServersShareEveryMessageOnce) {
  auto a = StartServer({"-i", "0"});
  auto b = StartServer({"-i", "0"});
  auto onA = Subscribe(*a, "s2");
  auto onB = Subscribe(*b, "s2");
  constexpr int kMessages = 300;
  auto publisher = WsClient::Connect(a->port(), "/send/news");
  ASSERT_NE(publisher, nullptr);
  for (const auto& text : Numbered("m", 1, kMessages)) ASSERT_TRUE(publisher->SendText(text));

  std::multiset<std::string> received;
  size_t fromA = 0, fromB = 0;
  const auto end = Clock::now() + 60s;
  while (received.size() < kMessages && Clock::now() < end) {
    while (auto text = onA->Receive(20ms)) {
      received.insert(*text);
      ++fromA;
    }
    while (auto text = onB->Receive(20ms)) {
      received.insert(*text);
      ++fromB;
    }
  }
  // Give a duplicate the time to show up.
  while (auto text = onA->Receive(300ms)) received.insert(*text);
  while (auto text = onB->Receive(300ms)) received.insert(*text);
  std::vector<std::string> all = Numbered("m", 1, kMessages);
  EXPECT_EQ(received, std::multiset<std::string>(all.begin(), all.end()))
      << "from A " << fromA << ", from B " << fromB;
}

TEST_F(PersistentClusterTest, ExpiredMessagesLeaveNothingInRedisAndAreNotDelivered) {
  auto a = StartServer({"-i", "0", "-t", "2"});
  Subscribe(*a, "s3").reset();
  Subscribe(*a, "s3b", "all").reset();
  Publish(*a, Numbered("old", 1, 3), "s3", 3);

  // Redis's expiry takes the messages and the ids' lists: what stays is the
  // subscriptions, the message counter, the data set's name, the wake-ups
  // and the server start's one store marker (kept long after the messages, so a group sent again
  // after a long outage is still found stored).
  const std::string p = kClusterPrefix;
  WaitForRedis({"KEYS", p + ":msg:*"}, "");
  WaitForRedis({"KEYS", p + ":queue:*"}, "");
  std::string keys = Redis({"KEYS", p + ":*"});
  std::vector<std::string> left;
  size_t markers = 0;
  for (size_t start = 0; start < keys.size();) {
    size_t end = keys.find('\n', start);
    if (end == std::string::npos) end = keys.size();
    std::string key = keys.substr(start, end - start);
    if (key.rfind(p + ":stored:", 0) == 0) {
      ++markers;
    } else {
      left.push_back(std::move(key));
    }
    start = end + 1;
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{p + ":incarnation", p + ":seq", p + ":shards",
                                            p + ":subs:all", p + ":subs:news", p + ":wake"}));
  EXPECT_EQ(markers, 1u);

  Publish(*a, {"live 1"}, "s3", 1);
  auto back = Subscribe(*a, "s3");
  EXPECT_EQ(back->Receive(10s), "live 1");
  EXPECT_EQ(back->Receive(500ms), std::nullopt);
}

TEST_F(PersistentClusterTest, ASigkilledDeliveringServerLeavesWhatItHadNotWrittenToTheOther) {
  // Paced at one message per 100 ms, so the kill lands mid-stream.
  auto a = StartServer({"-i", "200ms"});
  auto b = StartServer({"-i", "0"});
  Subscribe(*a, "s4").reset();
  constexpr int kMessages = 30;
  Publish(*b, Numbered("k", 1, kMessages), "s4", kMessages);

  std::vector<std::string> received;
  auto onA = Subscribe(*a, "s4");
  for (int i = 0; i < 5; ++i) {
    auto text = onA->Receive(10s);
    ASSERT_TRUE(text);
    received.push_back(*text);
  }
  a.reset();  // SIGKILL
  // What A wrote before it died is still in this client's socket.
  while (auto text = onA->Receive(500ms)) received.push_back(*text);
  const size_t fromA = received.size();

  // A's lease, if it held one, expires; then B delivers the rest.
  auto onB = Subscribe(*b, "s4");
  while (auto text = onB->Receive(received.size() == fromA ? 15s : 2s)) received.push_back(*text);
  // A message A had written but not yet acknowledged when it died may come
  // twice; nothing is lost, and the order holds.
  received.erase(std::unique(received.begin(), received.end()), received.end());
  EXPECT_EQ(received, Numbered("k", 1, kMessages)) << "from A: " << fromA;
}

TEST_F(PersistentClusterTest, ASigkilledServerMidRunLeavesEveryMessageItHadNotWritten) {
  // Without pacing a delivery hands a whole run to the writer; messages far
  // larger than the socket buffers keep most of the run unwritten while the
  // client does not read.
  auto a = StartServer({"-i", "0"});
  auto b = StartServer({"-i", "0"});
  constexpr int kMessages = 100;
  const std::string padding(256 * 1024, 'x');
  auto onA = Subscribe(*a, "s6");
  auto publisher = WsClient::Connect(b->port(), "/send/news");
  ASSERT_NE(publisher, nullptr);
  std::vector<std::string> texts;
  for (const auto& number : Numbered("big", 1, kMessages)) texts.push_back(number + " " + padding);
  for (const auto& text : texts) ASSERT_TRUE(publisher->SendText(text));

  std::vector<std::string> fromA;
  for (int i = 0; i < 3; ++i) {
    auto text = onA->Receive(20s);
    ASSERT_TRUE(text);
    fromA.push_back(*text);
  }
  a.reset();  // SIGKILL, with the run partly written
  while (auto text = onA->Receive(1s)) fromA.push_back(*text);
  ASSERT_LT(fromA.size(), texts.size()) << "the run was written whole before the kill";
  EXPECT_EQ(fromA, std::vector<std::string>(texts.begin(), texts.begin() + fromA.size()));

  // B resends from no later than the first message A had not written to
  // the socket, then everything after it, in order.
  auto onB = Subscribe(*b, "s6");
  std::vector<std::string> fromB;
  while (fromB.empty() || fromB.back() != texts.back()) {
    auto text = onB->Receive(20s);
    if (!text) break;
    fromB.push_back(*text);
  }
  EXPECT_EQ(onB->Receive(300ms), std::nullopt);
  ASSERT_FALSE(fromB.empty());
  auto first = std::find(texts.begin(), texts.end(), fromB.front());
  ASSERT_NE(first, texts.end());
  EXPECT_LE(static_cast<size_t>(first - texts.begin()), fromA.size());
  EXPECT_TRUE(std::vector<std::string>(first, texts.end()) == fromB)
      << "B sent " << fromB.size() << " messages, starting at " << (first - texts.begin());
  WaitForRedis({"LLEN", QueueKey("s6")}, "0");
}

TEST_F(PersistentClusterTest, RedisLostWhileRunningHoldsPublishersAndLosesNothingStored) {
  auto a = StartServer({"-i", "0"});
  Subscribe(*a, "s5").reset();
  Publish(*a, Numbered("before", 1, 3), "s5", 3);
  redis_->Stop(/*keepData=*/true);
  auto publisher = WsClient::Connect(a->port(), "/send/news");
  ASSERT_NE(publisher, nullptr);
  ASSERT_TRUE(publisher->SendText("during"));
  // The server notices when it tries to store "during".
  a->WaitForLog("cluster: lost the store connection to Redis", 20s);
  ASSERT_TRUE(redis_->Start());
  EXPECT_TRUE(WaitForRedis({"LLEN", QueueKey("s5")}, "4")) << a->Log();
  auto back = Subscribe(*a, "s5");
  ASSERT_NE(back, nullptr) << a->Log();
  for (const auto& text : Numbered("before", 1, 3)) EXPECT_EQ(back->Receive(10s), text);
  EXPECT_EQ(back->Receive(10s), "during");
  EXPECT_NE(a->Log().find("cluster: lost the store connection to Redis"), std::string::npos)
      << a->Log();
  EXPECT_NE(a->Log().find("cluster: the store connection to Redis at"), std::string::npos)
      << a->Log();
}

// Scrapes until `series` reads `value`.
bool WaitForSample(uint16_t port, const std::string& series, double value) {
  double now = -1;
  if (PollUntil([&] { return (now = ScrapeMetric(port, series)) == value; }, 20s, 20ms))
    return true;
  ADD_FAILURE() << series << " stayed " << now << ", expected " << value;
  return false;
}

// The store in Redis is counted as the local one: a stored group is one
// write, a delivery run one delivery, and the waiting keys are every id's
// copies still in Redis.
TEST_F(PersistentClusterTest, StoreMetricsCountWritesDeliveriesAndWaitingKeys) {
  auto a = StartServer({"-i", "0", "--metricsaddr", "127.0.0.1:0"});
  const uint16_t metrics = a->WaitForMetricsPort();
  ASSERT_NE(metrics, 0) << a->Log();
  // Two ids subscribed, then away: each message waits twice.
  Subscribe(*a, "m1").reset();
  Subscribe(*a, "m2").reset();
  constexpr int kMessages = 20;
  Publish(*a, Numbered("m", 1, kMessages), "m2", kMessages);
  EXPECT_TRUE(WaitForSample(metrics, "quivane_store_messages_written_total", kMessages));
  const double writes = ScrapeMetric(metrics, "quivane_store_write_duration_seconds_count");
  EXPECT_GE(writes, 1);
  EXPECT_LE(writes, kMessages);
  EXPECT_TRUE(WaitForSample(metrics, "quivane_store_waiting_keys", 2 * kMessages));
  EXPECT_EQ(ScrapeMetric(metrics, "quivane_store_write_errors_total"), 0);
  EXPECT_EQ(ScrapeMetric(metrics, "quivane_store_messages_delivered_total"), 0);
  EXPECT_EQ(ScrapeMetric(metrics, "quivane_store_delivery_duration_seconds_count"), 0);

  int delivered = 0;
  for (const char* id : {"m1", "m2"}) {
    auto back = Subscribe(*a, id);
    for (const auto& text : Numbered("m", 1, kMessages)) ASSERT_EQ(back->Receive(10s), text);
    delivered += kMessages;
    EXPECT_TRUE(WaitForSample(metrics, "quivane_store_messages_delivered_total", delivered));
    EXPECT_TRUE(WaitForSample(metrics, "quivane_store_waiting_keys", 2 * kMessages - delivered));
  }
  const double runs = ScrapeMetric(metrics, "quivane_store_delivery_duration_seconds_count");
  EXPECT_GE(runs, 2);
  EXPECT_LE(runs, delivered);
}

TEST_F(PersistentClusterTest, ARedisThatCannotBeReachedEndsTheStartWithTheReason) {
  ServerProcess server({"-p", "--redis", "redis://127.0.0.1:" + std::to_string(FreePort())});
  EXPECT_EQ(server.WaitForExit(), 1);
  EXPECT_NE(server.Log().find("cluster: cannot connect to Redis at redis://127.0.0.1:"),
            std::string::npos)
      << server.Log();
}

}  // namespace
}  // namespace quivane::testing
