// A cluster whose Redis is a Sentinel-watched master with a replica: real
// redis-server processes, three sentinels and two of our servers. When the
// master dies, or is cut off by a network partition, the sentinels promote
// the replica, and the servers find it through them and go on.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/cluster_fixture.h"
#include "support/network_island.h"
#include "support/poll.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMasterName = "orders";

// Once a warm-up message crosses, the subscriber's server reads the stream;
// once "mark" has come after them, no warm-up is left on its way.
bool WarmUpPair(WsClient& subscriber, WsClient& publisher) {
  for (int i = 0; i < 100 && !subscriber.Receive(100ms); ++i) {
    if (!publisher.SendText("warm")) return false;
  }
  if (!publisher.SendText("mark")) return false;
  for (auto received = subscriber.Receive(10s); received != "mark";
       received = subscriber.Receive(10s)) {
    if (!received) return false;
  }
  return true;
}

// Keeps `replicas` from syncing with `master` (a wrong password, their links
// cut), so that what it takes next stays its own; true once it has none.
bool CutReplicasOff(RedisServer& master, const std::vector<RedisServer*>& replicas) {
  for (RedisServer* replica : replicas) {
    if (replica->Command({"CONFIG", "SET", "masterauth", "not-the-password"}) != "OK") {
      return false;
    }
  }
  master.Command({"CLIENT", "KILL", "TYPE", "replica"});
  return PollUntil(
      [&] {
        return master.Command({"INFO", "replication"}).find("connected_slaves:0") !=
               std::string::npos;
      },
      20s, 20ms);
}

std::vector<std::string> Texts(const std::string& stem, int count) {
  std::vector<std::string> texts;
  for (int i = 1; i <= count; ++i) texts.push_back(stem + std::to_string(i));
  return texts;
}

class SentinelFailoverTest : public ClusterTest {
 protected:
  // A master, two replicas (after a failover one is still a replica, for
  // --replicawait) and three sentinels (quorum 2) that know them all.
  void SetUp() override {
    ClusterTest::SetUp();
    if (IsSkipped()) return;
    master_ = std::make_unique<RedisServer>();
    ASSERT_TRUE(master_->started());
    for (int i = 0; i < 2; ++i) {
      replicas_.push_back(std::make_unique<RedisServer>(
          std::vector<std::string>{"--replicaof", "127.0.0.1", std::to_string(master_->port())}));
      RedisServer& replica = *replicas_.back();
      ASSERT_TRUE(replica.started());
      ASSERT_TRUE(PollUntil(
          [&] {
            return replica.Command({"INFO", "replication"}).find("master_link_status:up") !=
                   std::string::npos;
          },
          20s, 20ms));
    }
    url_ = "redis-sentinel://";
    for (int i = 0; i < 3; ++i) {
      sentinels_.push_back(std::make_unique<RedisSentinel>(kMasterName, master_->port(), 2));
      ASSERT_TRUE(sentinels_.back()->started());
      url_ += (i > 0 ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(sentinels_.back()->port());
    }
    // A failover needs sentinels that know each other and the replica.
    for (auto& sentinel : sentinels_) {
      ASSERT_TRUE(PollUntil(
          [&] {
            const std::string known = sentinel->Command({"SENTINEL", "replicas", kMasterName});
            return sentinel->Command({"SENTINEL", "sentinels", kMasterName}).find("runid") !=
                       std::string::npos &&
                   known.find(std::to_string(replicas_[0]->port())) != std::string::npos &&
                   known.find(std::to_string(replicas_[1]->port())) != std::string::npos;
          },
          30s, 50ms));
    }
  }

  // Kills the master and waits until a sentinel names a replica. On a
  // loaded machine a sentinel can miss its own timer by seconds and hold
  // back (its "tilt" mode, 30 s) or lose an election; after a few seconds
  // the failover is asked for outright, again now and then, but only while
  // no sentinel names a replica yet: one asked after the others promoted a
  // replica would fail over once more, from the new master to a replica
  // that may lack its last writes.
  void FailOver(const std::function<void()>& afterKill = {}) {
    master_->Kill();
    if (afterKill) afterKill();
    RedisServer*& promoted = promoted_;
    promoted = nullptr;
    auto nextPush = std::chrono::steady_clock::now() + 5s;
    ASSERT_TRUE(PollUntil(
        [&] {
          for (auto& sentinel : sentinels_) {
            const std::string master =
                sentinel->Command({"SENTINEL", "get-master-addr-by-name", kMasterName});
            for (auto& replica : replicas_) {
              if (master == "127.0.0.1\n" + std::to_string(replica->port()))
                promoted = replica.get();
            }
          }
          if (promoted == nullptr && std::chrono::steady_clock::now() >= nextPush) {
            for (auto& sentinel : sentinels_)
              sentinel->Command({"SENTINEL", "FAILOVER", kMasterName});
            nextPush = std::chrono::steady_clock::now() + 5s;
          }
          return promoted != nullptr;
        },
        90s, 50ms))
        << "the sentinels did not promote a replica";
    EXPECT_EQ(promoted->Command({"ROLE"}).substr(0, 6), "master");
  }

  // Keeps both replicas from the master's next writes.
  bool CutReplicasOff() {
    std::vector<RedisServer*> replicas;
    for (auto& replica : replicas_) replicas.push_back(replica.get());
    return quivane::testing::CutReplicasOff(*master_, replicas);
  }

  // Waits until the master holds `id` among the subscribers of news.
  bool Subscribed(const std::string& id) {
    return PollUntil(
        [&] {
          return master_->Command({"SISMEMBER", "quivane:subs:news", id}) == "1";
        },
        20s, 20ms);
  }

  std::unique_ptr<RedisServer> master_;
  std::vector<std::unique_ptr<RedisServer>> replicas_;
  RedisServer* promoted_ = nullptr;  // by the last FailOver
  std::vector<std::unique_ptr<RedisSentinel>> sentinels_;
  std::string url_;
};

TEST_F(SentinelFailoverTest, ServersFollowThePromotedReplicaAndKeepDelivering) {
  {
    // A master the sentinels do not watch ends the start with the reason.
    ServerProcess lost({"--redis", url_ + "/nosuch"});
    EXPECT_EQ(lost.WaitForExit(), 1) << lost.Log();
    EXPECT_NE(lost.Log().find("no sentinel told where the master 'nosuch' is"), std::string::npos)
        << lost.Log();
  }

  const std::vector<std::string> common{"--redis", url_ + "/" + kMasterName, "-i", "0"};
  ServerProcess first(common);
  ServerProcess second(common);
  ASSERT_TRUE(first.WaitUntilListening()) << first.Log();
  ASSERT_TRUE(second.WaitUntilListening()) << second.Log();
  auto subscriber = WsClient::Connect(second.port(), "/receive/news");
  auto publisher = WsClient::Connect(first.port(), "/send/news");
  ASSERT_TRUE(subscriber && publisher);
  ASSERT_TRUE(WarmUpPair(*subscriber, *publisher));
  for (const auto& text : Texts("before", 20)) ASSERT_TRUE(publisher->SendText(text));
  for (const auto& text : Texts("before", 20)) EXPECT_EQ(subscriber->Receive(10s), text);

  FailOver();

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

// With --replicawait, a failover in the middle of a flat-out publisher's
// run loses nothing: what the old master took but had not passed to the
// replica was never counted as taken, and goes again to the new master.
TEST_F(SentinelFailoverTest, WithReplicaWaitAFailoverMidRunLosesNothing) {
  ServerProcess server({"--redis", url_ + "/" + kMasterName, "-i", "0", "--replicawait"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  auto subscriber = WsClient::Connect(server.port(), "/receive/news");
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_TRUE(subscriber && publisher);
  ASSERT_TRUE(WarmUpPair(*subscriber, *publisher));
  const std::vector<std::string> texts = Texts("run", 400);
  for (const auto& text : texts) ASSERT_TRUE(publisher->SendText(text));
  // Part of the run is through; the rest is on its way.
  EXPECT_EQ(subscriber->Receive(10s), texts[0]);
  FailOver();
  for (size_t i = 1; i < texts.size(); ++i) {
    auto received = subscriber->Receive(30s);
    ASSERT_EQ(received, texts[i]) << server.Log();
  }
  EXPECT_EQ(subscriber->Receive(300ms), std::nullopt);
}

// Persistent mode with --replicawait: a publisher's next message is read
// only once a replica has the last one stored, so an id away during a
// failover in the middle of a flat-out run gets every message, once, in order.
TEST_F(SentinelFailoverTest, PersistentWithReplicaWaitAFailoverMidRunLosesNothing) {
  ServerProcess server({"-p", "--redis", url_ + "/" + kMasterName, "-i", "0", "--replicawait"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  {
    auto away = WsClient::Connect(server.port(), "/receive/news?subscriberId=away");
    ASSERT_NE(away, nullptr);
    ASSERT_TRUE(Subscribed("away"));
  }
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_NE(publisher, nullptr);
  const std::vector<std::string> texts = Texts("stored", 400);
  for (const auto& text : texts) ASSERT_TRUE(publisher->SendText(text));
  // Part of the run is stored; the rest is on its way.
  ASSERT_TRUE(PollUntil(
      [&] {
        return master_->Command({"LLEN", "quivane:queue:away"}) != "0";
      },
      20s, 5ms));
  FailOver();

  auto back = WsClient::Connect(server.port(), "/receive/news?subscriberId=away");
  ASSERT_NE(back, nullptr);
  for (const auto& text : texts) {
    auto received = back->Receive(30s);
    ASSERT_EQ(received, text) << server.Log();
  }
  EXPECT_EQ(back->Receive(300ms), std::nullopt);
}

// Persistent mode with --replicawait: a stored message reaches the ids'
// lists only once a replica has it. One that no replica had when the
// master died is stored again on the new master and delivered from there,
// once; delivered from the old master first, it would arrive twice. The
// replicas are kept from the master by a password they cannot give.
TEST_F(SentinelFailoverTest, PersistentWithReplicaWaitAMessageNoReplicaHadArrivesOnce) {
  ServerProcess server({"-p", "--redis", url_ + "/" + kMasterName, "-i", "0", "--replicawait"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  auto subscriber = WsClient::Connect(server.port(), "/receive/news?subscriberId=kept");
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_TRUE(subscriber && publisher);
  ASSERT_TRUE(Subscribed("kept"));
  ASSERT_TRUE(publisher->SendText("replicated"));
  ASSERT_EQ(subscriber->Receive(20s), "replicated") << server.Log();

  ASSERT_TRUE(CutReplicasOff());
  ASSERT_TRUE(publisher->SendText("unreplicated"));
  ASSERT_TRUE(server.WaitForLog("has the stored messages after")) << server.Log();
  EXPECT_EQ(subscriber->Receive(300ms), std::nullopt);

  FailOver([&] {
    for (auto& replica : replicas_) replica->Command({"CONFIG", "SET", "masterauth", ""});
  });
  EXPECT_EQ(subscriber->Receive(30s), "unreplicated") << server.Log();
  EXPECT_EQ(subscriber->Receive(300ms), std::nullopt) << server.Log();
}

// Persistent mode with --replicawait: a run written to an id whose removal
// no replica has when the master dies comes again from the new master, and
// is told apart there (the same messages under the same numbers): not sent
// twice. The run is larger than the sockets' buffers, so its removal comes
// only once the replicas are cut off (kept from the master by a password
// they cannot give) and the subscriber reads.
TEST_F(SentinelFailoverTest, PersistentWithReplicaWaitARunWhoseRemovalWasLostIsNotSentTwice) {
  ServerProcess server({"-p", "--redis", url_ + "/" + kMasterName, "-i", "0", "--replicawait"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  {
    auto subscribing = WsClient::Connect(server.port(), "/receive/news?subscriberId=slow");
    ASSERT_NE(subscribing, nullptr);
    ASSERT_TRUE(Subscribed("slow"));
  }
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_NE(publisher, nullptr);
  std::vector<std::string> run;
  for (int i = 0; i < 32; ++i) {
    run.push_back(std::to_string(i) + std::string(1 << 20, 'x'));
    ASSERT_TRUE(publisher->SendText(run.back()));
  }
  // Read again once its last message is stored and a replica has it.
  ASSERT_TRUE(publisher->Ping()) << server.Log();

  auto subscriber = WsClient::Connect(server.port(), "/receive/news?subscriberId=slow");
  ASSERT_NE(subscriber, nullptr);
  ASSERT_TRUE(PollUntil(
      [&] {
        return master_->Command({"EXISTS", "quivane:lease:slow"}) == "1";
      },
      20s, 5ms));
  ASSERT_TRUE(CutReplicasOff());
  // (Only the messages' heads in a failure's text.)
  auto head = [](const std::optional<std::string>& message) {
    return message ? message->substr(0, 8) : std::string("(nothing)");
  };
  for (const std::string& text : run) {
    const std::optional<std::string> received = subscriber->Receive(20s);
    ASSERT_TRUE(received == text) << head(received) << "... instead of " << head(text) << "...\n"
                                  << server.Log();
  }
  ASSERT_TRUE(server.WaitForLog("has the stored messages after")) << server.Log();

  FailOver([&] {
    for (auto& replica : replicas_) replica->Command({"CONFIG", "SET", "masterauth", ""});
  });
  ASSERT_TRUE(publisher->SendText("after"));
  EXPECT_EQ(head(subscriber->Receive(30s)), "after") << server.Log();
  EXPECT_TRUE(server.WaitForLog("32 message(s) of subscriber 'slow' written before the failover"))
      << server.Log();
}

// With --replicawait a publisher's message counts as taken only once a
// replica has it (live mode: in the stream; persistent mode: stored): while
// the replica is down the publisher's next message is not read, and once it
// is back everything goes on, in order.
TEST(ReplicaWaitTest, APublisherWaitsWhileNoReplicaHasItsMessage) {
  if (!RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent mode" : "live mode");
    RedisServer master;
    RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master.port())});
    ASSERT_TRUE(master.started() && replica.started());
    auto replicating = [&] {
      return replica.Command({"INFO", "replication"}).find("master_link_status:up") !=
             std::string::npos;
    };
    ASSERT_TRUE(PollUntil(replicating, 20s, 20ms));
    std::vector<std::string> args{"--redis",       master.url(),    "-i",         "0",
                                  "--replicawait", "--metricsaddr", "127.0.0.1:0"};
    if (persistent) args.push_back("-p");
    ServerProcess server(args);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
    const uint16_t metrics = server.WaitForMetricsPort();
    ASSERT_NE(metrics, 0) << server.Log();
    auto subscriber = WsClient::Connect(
        server.port(), persistent ? "/receive/news?subscriberId=w" : "/receive/news");
    auto publisher = WsClient::Connect(server.port(), "/send/news");
    ASSERT_TRUE(subscriber && publisher);
    ASSERT_TRUE(WarmUpPair(*subscriber, *publisher));
    // The last warm-up message reaches the subscriber before the replica has
    // it, and until then the publisher is not read. Its ping answered, the
    // publisher is read again.
    ASSERT_TRUE(publisher->Ping()) << server.Log();
    const double before = ScrapeMetric(metrics, "quivane_messages_published_total");

    replica.Kill();
    ASSERT_TRUE(publisher->SendText("kept"));
    ASSERT_TRUE(publisher->SendText("next"));
    ASSERT_TRUE(server.WaitForLog("messages after 1000ms; publishers wait", 20s)) << server.Log();
    // "kept" was read and is in Redis; "next" waits behind it.
    EXPECT_EQ(ScrapeMetric(metrics, "quivane_messages_published_total"), before + 1);

    ASSERT_TRUE(replica.Start());
    ASSERT_TRUE(PollUntil(replicating, 20s, 20ms));
    EXPECT_EQ(subscriber->Receive(20s), "kept") << server.Log();
    EXPECT_EQ(subscriber->Receive(20s), "next") << server.Log();
    EXPECT_TRUE(server.WaitForLog("messages again", 20s)) << server.Log();
  }
}

// Servers that find the new master at different times after a failover:
// the one that comes back last finds the stream behind what it read (the
// old master took messages it never passed on), and still delivers every
// entry the new master holds that it has not delivered, those added by the
// others first included, in order, once; what went with the old master is
// counted in its log. The replicas are kept from the old master by a
// password they cannot give, and the late server is frozen with SIGSTOP
// until the new master holds what the other published.
TEST_F(SentinelFailoverTest, AServerThatFindsTheStreamBehindDeliversWhatTheNewMasterHolds) {
  const std::string prefix = "late";
  const std::string url = url_ + "/" + kMasterName;
  auto publishing = StartClusterServer(url, prefix, {"-i", "0"});
  auto late = StartClusterServer(url, prefix, {"-i", "0"});
  auto subscriber = WsClient::Connect(late->port(), "/receive/news");
  auto publisher = WsClient::Connect(publishing->port(), "/send/news");
  ASSERT_TRUE(subscriber && publisher);
  ASSERT_TRUE(WarmUpPair(*subscriber, *publisher));

  ASSERT_TRUE(CutReplicasOff());
  // More than the others add after the failover: the stream counts fewer
  // entries than the late server read.
  const std::vector<std::string> gone = Texts("gone", 40);
  for (const std::string& text : gone) ASSERT_TRUE(publisher->SendText(text));
  for (const std::string& text : gone) ASSERT_EQ(subscriber->Receive(10s), text);

  late->Signal(SIGSTOP);
  FailOver([&] {
    for (auto& replica : replicas_) replica->Command({"CONFIG", "SET", "masterauth", ""});
  });
  const std::vector<std::string> after = Texts("after", 30);
  for (const std::string& text : after) ASSERT_TRUE(publisher->SendText(text));
  ASSERT_TRUE(PollUntil(
      [&] {
        const std::string entries = promoted_->Command({"XRANGE", prefix + ":stream", "-", "+"});
        return entries.find("after30") != std::string::npos;
      },
      30s, 50ms))
      << publishing->Log();
  late->Signal(SIGCONT);

  for (const std::string& text : after) ASSERT_EQ(subscriber->Receive(30s), text) << late->Log();
  EXPECT_EQ(subscriber->Receive(300ms), std::nullopt);
  // The old master's entries the late server had read and the new one
  // lacks are counted: all forty, unless some reached a replica before its
  // link was cut on a loaded machine (none lacking: nothing to count).
  const std::string held = promoted_->Command({"XRANGE", prefix + ":stream", "-", "+"});
  if (held.find("gone40") == std::string::npos) {
    EXPECT_TRUE(late->WaitForLog("entr(ies) this server had read are not in it any more"))
        << late->Log();
  }
}

// The master cut off by a network partition, as when its host loses its
// network: it stays up and keeps what it took, and its connections neither
// fail nor answer, so the servers find out only by their own time limits.
// The master runs in a network namespace of its own (NetworkIsland), its
// replica, the sentinels and two servers here. The sentinels promote the
// replica; the servers reconnect to it, and every entry the new master holds
// reaches every subscriber once, in order; the entries a server had read
// that went with the old master are counted in its log.
TEST(SentinelPartitionTest, AMasterCutOffByAPartitionLosesOnlyWhatItNeverPassedOn) {
  if (!RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
  NetworkIsland island;
  if (!island.ok()) GTEST_SKIP() << "no network partition can be made here: " << island.failure();
  // Reached from other addresses than loopback: not in protected mode.
  RedisServer master({"--protected-mode", "no"}, island.inside(), island.Wrapper());
  ASSERT_TRUE(master.started());
  // Reached from the island through its end of the link.
  RedisServer replica({"--replicaof", island.inside(), std::to_string(master.port()), "--bind",
                       "127.0.0.1", island.outside(), "--protected-mode", "no"});
  ASSERT_TRUE(replica.started());
  ASSERT_TRUE(PollUntil(
      [&] {
        return replica.Command({"INFO", "replication"}).find("master_link_status:up") !=
               std::string::npos;
      },
      20s, 20ms));
  std::vector<std::unique_ptr<RedisSentinel>> sentinels;
  std::string url = "redis-sentinel://";
  for (int i = 0; i < 3; ++i) {
    sentinels.push_back(
        std::make_unique<RedisSentinel>(kMasterName, master.port(), 2, island.inside()));
    ASSERT_TRUE(sentinels.back()->started());
    url += (i > 0 ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(sentinels.back()->port());
  }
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

  const std::string prefix = "cut";
  url += std::string("/") + kMasterName;
  auto publishing = StartClusterServer(url, prefix, {"-i", "0"});
  auto reading = StartClusterServer(url, prefix, {"-i", "0"});
  std::vector<std::unique_ptr<WsClient>> subscribers;
  subscribers.push_back(WsClient::Connect(publishing->port(), "/receive/news"));
  subscribers.push_back(WsClient::Connect(reading->port(), "/receive/news"));
  auto publisher = WsClient::Connect(publishing->port(), "/send/news");
  ASSERT_TRUE(subscribers[0] && subscribers[1] && publisher);
  // Warm-ups until both servers read the stream, then a mark after them.
  for (auto& subscriber : subscribers) {
    for (int i = 0; i < 100 && !subscriber->Receive(100ms); ++i) {
      ASSERT_TRUE(publisher->SendText("warm"));
    }
  }
  ASSERT_TRUE(publisher->SendText("mark"));
  for (auto& subscriber : subscribers) {
    for (auto received = subscriber->Receive(10s); received != "mark";
         received = subscriber->Receive(10s)) {
      ASSERT_TRUE(received);
    }
  }

  // Published in steps: before the cut, while the old master holds the
  // servers' connections, once a replica is promoted, and once both
  // servers read from it again.
  std::vector<std::string> published;
  auto publish = [&](const std::string& stem) {
    for (const std::string& text : Texts(stem, 50)) {
      ASSERT_TRUE(publisher->SendText(text));
      published.push_back(text);
    }
  };
  // The replica is kept from the master by a password it cannot give,
  // once it has what came so far: what the master takes from now on, both
  // servers read and the new master will lack.
  ASSERT_TRUE(PollUntil(
      [&] {
        return replica.Command({"XLEN", prefix + ":stream"}) ==
               master.Command({"XLEN", prefix + ":stream"});
      },
      20s, 20ms));
  ASSERT_TRUE(CutReplicasOff(master, {&replica}));
  publish("before");
  std::vector<std::vector<std::string>> received(subscribers.size());
  for (size_t s = 0; s < subscribers.size(); ++s) {
    for (auto message = subscribers[s]->Receive(10s); message;
         message = subscribers[s]->Receive(10s)) {
      received[s].push_back(*message);
      if (*message == "before50") break;
    }
    ASSERT_EQ(received[s], Texts("before", 50));
  }
  ASSERT_TRUE(island.Cut());
  publish("cut");
  auto nextPush = std::chrono::steady_clock::now() + 10s;
  ASSERT_TRUE(PollUntil(
      [&] {
        bool named = false;
        for (auto& sentinel : sentinels) {
          named =
              named || sentinel->Command({"SENTINEL", "get-master-addr-by-name", kMasterName}) ==
                           island.outside() + "\n" + std::to_string(replica.port());
        }
        // A sentinel that missed its timers on a loaded machine is asked
        // outright, only while none names the replica.
        if (!named && std::chrono::steady_clock::now() >= nextPush) {
          for (auto& sentinel : sentinels) sentinel->Command({"SENTINEL", "FAILOVER", kMasterName});
          nextPush = std::chrono::steady_clock::now() + 10s;
        }
        return named;
      },
      90s, 50ms))
      << "the sentinels did not promote the replica";
  publish("promoted");
  for (auto* server : {publishing.get(), reading.get()}) {
    ASSERT_TRUE(server->WaitForLog("the reading connection to Redis at " + url + " is back", 60s))
        << server->Log();
  }
  publish("back");
  ASSERT_TRUE(publisher->SendText("end"));
  published.push_back("end");

  for (size_t s = 0; s < subscribers.size(); ++s) {
    for (auto message = subscribers[s]->Receive(40s); message;
         message = subscribers[s]->Receive(40s)) {
      received[s].push_back(*message);
      if (*message == "end") break;
    }
  }

  // What the new master's stream holds of them: all but what the old
  // master took before the cut went to the new master (again), and none
  // of those.
  std::set<std::string> held;
  {
    const std::string entries = replica.Command({"XRANGE", prefix + ":stream", "-", "+"});
    std::istringstream lines(entries);
    for (std::string line, last; std::getline(lines, line); last = line) {
      if (last == "payload") held.insert(line);
    }
  }
  for (const std::string& text : published) {
    EXPECT_EQ(held.contains(text), !text.starts_with("before")) << text;
  }
  for (size_t s = 0; s < subscribers.size(); ++s) {
    ServerProcess& server = s == 0 ? *publishing : *reading;
    SCOPED_TRACE(s == 0 ? "on the publishing server" : "on the other server");
    ASSERT_FALSE(received[s].empty() || received[s].back() != "end") << server.Log();
    // Once each, in publishing order: a subsequence of what was published.
    size_t at = 0;
    for (const std::string& text : received[s]) {
      while (at < published.size() && published[at] != text) ++at;
      ASSERT_LT(at, published.size()) << text << " out of order or twice\n" << server.Log();
      ++at;
    }
    // Every one the new master holds; those gone with the old master,
    // which it had read, counted in its log.
    std::set<std::string> got(received[s].begin(), received[s].end());
    for (const std::string& text : held) {
      if (text != "warm" && text != "mark") {
        EXPECT_TRUE(got.contains(text)) << text << "\n" << server.Log();
      }
    }
    EXPECT_TRUE(server.WaitForLog("; 50 entr(ies) this server had read are not in it any more"))
        << server.Log();
  }
}

}  // namespace
}  // namespace quivane::testing
