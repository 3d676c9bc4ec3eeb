// Cluster mode in real binaries over a real redis-server: every subscriber of
// the cluster gets every message of its types once, in one order; servers
// ride out a Redis restart, survive a killed peer and can join later; a
// Redis that cannot be used ends the start with the reason.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/cluster_fixture.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kWarm = "warm";

std::unique_ptr<ServerProcess> StartLiveServer(const RedisServer& redis,
                                               const std::string& interval = "0") {
  auto server = StartClusterServer(redis.url(), "quivane", {"-i", interval});
  EXPECT_TRUE(server->WaitForLog("cluster: connected to Redis")) << server->Log();
  return server;
}

struct Subscriber {
  std::string name;
  std::unique_ptr<WsClient> ws;
  std::vector<std::string> got;  // numbered messages only, in arrival order
  bool warm = false;

  // Takes what has arrived within `wait`; true when anything came.
  bool Drain(std::chrono::milliseconds wait) {
    bool any = false;
    while (auto message = ws->Receive(wait)) {
      any = true;
      if (message->find(kWarm) == std::string::npos) got.push_back(*message);
      wait = 20ms;
    }
    return any;
  }
};

Subscriber Subscribe(const ServerProcess& server, const std::string& type,
                     const std::string& name) {
  Subscriber subscriber{name, WsClient::Connect(server.port(), "/receive/" + type), {}, false};
  EXPECT_NE(subscriber.ws, nullptr) << name;
  return subscriber;
}

// A registration is made after the upgrade, out of the client's sight: the
// publisher sends warm-up messages until each of `subscribers` has one.
void WarmUp(WsClient& publisher, const std::vector<Subscriber*>& subscribers) {
  for (Subscriber* s : subscribers) s->warm = false;
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(publisher.SendText(kWarm));
    bool all = true;
    for (Subscriber* s : subscribers) {
      if (!s->warm) s->warm = s->Drain(50ms);
      all = all && s->warm;
    }
    if (all) return;
  }
  FAIL() << "a subscriber never received the warm-up";
}

// Receives until `subscriber` has `count` numbered messages, then a moment
// longer, so that a duplicate would show.
void Collect(Subscriber& subscriber, size_t count) {
  const auto end = Clock::now() + 60s;
  while (subscriber.got.size() < count && Clock::now() < end) subscriber.Drain(500ms);
  subscriber.Drain(300ms);
  EXPECT_EQ(subscriber.got.size(), count) << subscriber.name;
}

std::vector<std::string> Numbered(const std::string& tag, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(tag + ":" + std::to_string(i));
  return out;
}

// The messages of one publisher (by tag) within a sequence.
std::vector<std::string> OfPublisher(const std::vector<std::string>& sequence,
                                     const std::string& tag) {
  std::vector<std::string> out;
  for (const auto& m : sequence) {
    if (m.rfind(tag + ":", 0) == 0) out.push_back(m);
  }
  return out;
}

using ClusterProcessTest = ClusterTest;

TEST_F(ClusterProcessTest, EverySubscriberGetsEveryMessageOnceInOneOrder) {
  RedisServer redis;
  ASSERT_TRUE(redis.started());
  auto a = StartLiveServer(redis), b = StartLiveServer(redis), c = StartLiveServer(redis);
  Subscriber xa = Subscribe(*a, "x", "x on A"), xb = Subscribe(*b, "x", "x on B"),
             xc = Subscribe(*c, "x", "x on C"), yc = Subscribe(*c, "y", "y on C");
  Subscriber alla = Subscribe(*a, "all", "all on A"), allb = Subscribe(*b, "", "all on B"),
             allc = Subscribe(*c, "all", "all on C");
  auto pa = WsClient::Connect(a->port(), "/send/x");
  auto pb = WsClient::Connect(b->port(), "/send/y");
  ASSERT_NE(pa, nullptr);
  ASSERT_NE(pb, nullptr);
  WarmUp(*pa, {&xa, &xb, &xc, &alla, &allb, &allc});
  WarmUp(*pb, {&yc, &alla, &allb, &allc});

  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(pa->SendText("a:" + std::to_string(i)));
    ASSERT_TRUE(pb->SendText("b:" + std::to_string(i)));
  }
  for (Subscriber* s : {&xa, &xb, &xc}) {
    Collect(*s, kCount);
    EXPECT_EQ(s->got, Numbered("a", 0, kCount)) << s->name;
  }
  Collect(yc, kCount);
  EXPECT_EQ(yc.got, Numbered("b", 0, kCount));
  for (Subscriber* s : {&alla, &allb, &allc}) {
    Collect(*s, 2 * kCount);
    EXPECT_EQ(OfPublisher(s->got, "a"), Numbered("a", 0, kCount)) << s->name;
    EXPECT_EQ(OfPublisher(s->got, "b"), Numbered("b", 0, kCount)) << s->name;
  }
  // One order for the whole cluster: the interleaving of the two publishers
  // is the same on every server.
  EXPECT_EQ(alla.got, allb.got);
  EXPECT_EQ(alla.got, allc.got);
}

TEST_F(ClusterProcessTest, ARedisRestartLosesNothingAndDropsNoConnection) {
  RedisServer redis;
  ASSERT_TRUE(redis.started());
  // Paced publishing, so that the restart falls in the middle of it.
  auto a = StartLiveServer(redis, "10ms"), b = StartLiveServer(redis, "10ms");
  Subscriber xa = Subscribe(*a, "x", "x on A"), xb = Subscribe(*b, "x", "x on B"),
             allb = Subscribe(*b, "all", "all on B");
  auto pa = WsClient::Connect(a->port(), "/send/x");
  auto pb = WsClient::Connect(b->port(), "/send/x");
  ASSERT_NE(pa, nullptr);
  ASSERT_NE(pb, nullptr);
  WarmUp(*pa, {&xa, &xb, &allb});
  WarmUp(*pb, {&xa, &xb, &allb});

  constexpr int kCount = 300;  // 3 s of publishing at the servers' pace
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(pa->SendText("a:" + std::to_string(i)));
    ASSERT_TRUE(pb->SendText("b:" + std::to_string(i)));
  }
  while (xa.got.size() < 40) {
    auto message = xa.ws->Receive(5s);
    ASSERT_TRUE(message) << "publishing stalled before the restart";
    if (message->find(kWarm) == std::string::npos) xa.got.push_back(*message);
  }
  // Stopped with its data saved, so the stream is there again afterwards.
  redis.Stop(/*keepData=*/true);
  ASSERT_TRUE(a->WaitForLog("lost the publishing connection")) << a->Log();
  ASSERT_TRUE(b->WaitForLog("lost the reading connection")) << b->Log();
  std::this_thread::sleep_for(2s);  // the outage itself
  ASSERT_TRUE(redis.Start());
  ASSERT_TRUE(a->WaitForLog("the publishing connection to Redis at")) << a->Log();

  for (Subscriber* s : {&xa, &xb, &allb}) {
    Collect(*s, 2 * kCount);
    EXPECT_EQ(OfPublisher(s->got, "a"), Numbered("a", 0, kCount)) << s->name;
    EXPECT_EQ(OfPublisher(s->got, "b"), Numbered("b", 0, kCount)) << s->name;
    EXPECT_FALSE(s->ws->closed()) << s->name;
  }
  EXPECT_EQ(xa.got, xb.got);
  EXPECT_EQ(xa.got, allb.got);
  // The publishers' connections stayed open too.
  ASSERT_TRUE(pa->SendText("a:after"));
  for (Subscriber* s : {&xa, &xb}) {
    Collect(*s, 2 * kCount + 1);
    EXPECT_EQ(s->got.back(), "a:after") << s->name;
  }
  EXPECT_EQ(a->WaitForExit(0s), -1) << a->Log();
  EXPECT_EQ(b->WaitForExit(0s), -1) << b->Log();
}

// A Redis that comes back empty (no persistence): the servers notice that
// the stream is new, say so, and read it from its start, so what was held
// back during the outage still arrives once.
TEST_F(ClusterProcessTest, ARedisBackWithoutItsDataIsReadFromTheStart) {
  RedisServer redis;
  ASSERT_TRUE(redis.started());
  auto a = StartLiveServer(redis), b = StartLiveServer(redis);
  Subscriber xb = Subscribe(*b, "x", "x on B");
  auto pa = WsClient::Connect(a->port(), "/send/x");
  ASSERT_NE(pa, nullptr);
  WarmUp(*pa, {&xb});
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pa->SendText("a:" + std::to_string(i)));
  Collect(xb, 20);

  redis.Stop(/*keepData=*/false);
  ASSERT_TRUE(b->WaitForLog("lost the reading connection")) << b->Log();
  // Held by server A while Redis is away.
  for (int i = 20; i < 40; ++i) ASSERT_TRUE(pa->SendText("a:" + std::to_string(i)));
  ASSERT_TRUE(redis.Start());
  Collect(xb, 40);
  EXPECT_EQ(xb.got, Numbered("a", 0, 40));
  EXPECT_TRUE(b->WaitForLog("was emptied or re-created")) << b->Log();
}

TEST_F(ClusterProcessTest, AKilledServerLeavesTheOthersServingAndANewOneJoins) {
  RedisServer redis;
  ASSERT_TRUE(redis.started());
  auto a = StartLiveServer(redis), b = StartLiveServer(redis), c = StartLiveServer(redis);
  Subscriber xb = Subscribe(*b, "x", "x on B"), xc = Subscribe(*c, "x", "x on C");
  auto pa = WsClient::Connect(a->port(), "/send/x");
  ASSERT_NE(pa, nullptr);
  WarmUp(*pa, {&xb, &xc});
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pa->SendText("a:" + std::to_string(i)));
  Collect(xb, 50);
  Collect(xc, 50);

  c.reset();  // SIGKILL
  for (int i = 50; i < 100; ++i) ASSERT_TRUE(pa->SendText("a:" + std::to_string(i)));
  Collect(xb, 100);
  EXPECT_EQ(xb.got, Numbered("a", 0, 100));

  auto d = StartLiveServer(redis);
  Subscriber xd = Subscribe(*d, "x", "x on D");
  WarmUp(*pa, {&xb, &xd});
  for (int i = 100; i < 150; ++i) ASSERT_TRUE(pa->SendText("a:" + std::to_string(i)));
  Collect(xb, 150);
  Collect(xd, 50);
  EXPECT_EQ(xb.got, Numbered("a", 0, 150));
  EXPECT_EQ(xd.got, Numbered("a", 100, 150));  // new messages only
}

TEST_F(ClusterProcessTest, ARedisThatCannotBeUsedEndsTheStartWithTheReason) {
  RedisServer locked({"--requirepass", "right"});
  ASSERT_TRUE(locked.started());
  const std::string lockedAt = "127.0.0.1:" + std::to_string(locked.port());
  const std::string nothingThere = "redis://127.0.0.1:" + std::to_string(FreePort());
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"--redis", "redis:/x"}, "invalid value \"redis:/x\" for flag --redis: expected redis://"},
      {{"--redis", "redis://" + lockedAt + "/x"}, "database \"x\" is not a number"},
      {{"--redis", "redis://:wrong@" + lockedAt},
       "cluster: cannot connect to Redis at redis://:***@" + lockedAt + ": AUTH failed: WRONGPASS"},
      {{"--redis", "redis://" + lockedAt},
       "cluster: cannot connect to Redis at redis://" + lockedAt + ": PING failed: NOAUTH"},
      {{"--redis", nothingThere},
       "cluster: cannot connect to Redis at " + nothingThere + ": Connection refused"},
      // Persistent mode keeps its store in Redis: the same check at start.
      {{"--redis", "redis://:wrong@" + lockedAt, "-p"},
       "cluster: cannot connect to Redis at redis://:***@" + lockedAt + ": AUTH failed: WRONGPASS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ServerProcess server(c.args);
    EXPECT_EQ(server.WaitForExit(), 1) << server.Log();
    EXPECT_NE(server.Log().find(c.reason), std::string::npos) << server.Log();
  }
  // The right password, for contrast.
  ServerProcess good({"--redis", "redis://:right@" + lockedAt});
  ASSERT_TRUE(good.WaitUntilListening()) << good.Log();
  EXPECT_TRUE(good.WaitForLog("cluster: connected to Redis at redis://:***@" + lockedAt))
      << good.Log();
}

}  // namespace
}  // namespace quivane::testing
