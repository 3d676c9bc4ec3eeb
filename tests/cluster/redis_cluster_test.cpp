// Servers on a real Redis Cluster (3 masters with a replica each, made by
// redis-cli): live types spread over the masters and reach every subscriber
// of every server once, in each type's order; so do they while a master is
// killed and its replica takes over, and while slots move to a master added
// under load; persistent ids get everything across servers, also while their
// slots move.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_slots.h"
#include "cluster/redis_url.h"
#include "cluster/shard_map.h"
#include "support/live_mesh.h"
#include "support/poll.h"
#include "support/redis_cluster.h"
#include "support/resume_frames.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The slot of the part that carries `key` (a type in live mode, an id in
// persistent mode), as every server computes it.
uint16_t SlotOf(const std::string& key) {
  return cluster::KeyHashSlot(
      cluster::PartTag(cluster::ShardOf(key, cluster::kClusterParts), cluster::kClusterParts));
}

class RedisClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisCluster::Available()) GTEST_SKIP() << "redis-server or redis-cli is not installed";
    cluster_ = std::make_unique<RedisCluster>();
    ASSERT_TRUE(cluster_->started()) << "the Redis Cluster did not come up";
  }

  // `interval`: each publisher's pause after each message, so that a run
  // lasts long enough for what the test does in the middle of it.
  std::unique_ptr<ServerProcess> StartServer(std::vector<std::string> extra,
                                             const std::string& interval = "0") {
    std::vector<std::string> args{"--redis", cluster_->url(), "-i", interval};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<ServerProcess>(args);
    EXPECT_TRUE(server->WaitUntilListening()) << server->Log();
    return server;
  }

  // The live mesh of types_ over `servers` (support/live_mesh.h).
  void StartLive(const std::vector<ServerProcess*>& servers) {
    servers_ = servers;
    StartLiveMesh(servers, types_, receivers_, publishers_);
  }

  // Publishes messages `from`..`to` of every type, on a thread of its own
  // (each publisher is used by that thread only until it is joined).
  std::jthread PublishInBackground(int from, int to) {
    return std::jthread([this, from, to] {
      for (int i = from; i <= to; ++i) {
        for (size_t t = 0; t < types_.size(); ++t) {
          if (!publishers_[t]->SendText(types_[t] + " " + std::to_string(i))) sendFailed_ = true;
        }
      }
    });
  }

  std::string Logs() const {
    std::string logs;
    for (ServerProcess* server : servers_) logs += server->Log() + "\n----\n";
    return logs;
  }

  // The masters that hold at least one of the live streams.
  std::set<int> MastersWithStreams() const {
    std::set<int> masters;
    for (size_t i = 0; i < cluster::kClusterParts; ++i) {
      const std::string tag = cluster::PartTag(i, cluster::kClusterParts);
      const int master = cluster_->MasterOfSlot(cluster::KeyHashSlot(tag));
      if (master >= 0 &&
          cluster_->Command(master, {"EXISTS", "quivane{" + tag + "}:stream"}) == "1")
        masters.insert(master);
    }
    return masters;
  }

  // Four ids of part `part` and four of others.
  static std::vector<std::string> IdsOfPartAndOthers(size_t part) {
    std::vector<std::string> ids;
    for (int k = 0; ids.size() < 8; ++k) {
      const std::string id = "id" + std::to_string(k);
      if (ids.size() >= 4 || cluster::ShardOf(id, cluster::kClusterParts) == part) {
        ids.push_back(id);
      }
    }
    return ids;
  }

  // Connects each id to "news" on alternate servers and waits until its
  // subscription is on its part's master; every fourth goes away at once.
  void ConnectIds(const std::vector<std::string>& ids, std::vector<Receiver>& connected,
                  std::vector<Receiver>& away) {
    for (size_t i = 0; i < ids.size(); ++i) {
      ServerProcess& server = *servers_[i % 2];
      Receiver receiver{
          ids[i], WsClient::Connect(server.port(), "/receive/news?subscriberId=" + ids[i]), {}};
      ASSERT_NE(receiver.ws, nullptr);
      const std::string tag = cluster::PartTag(cluster::ShardOf(ids[i], cluster::kClusterParts),
                                               cluster::kClusterParts);
      ASSERT_TRUE(PollUntil(
          [&] {
            const int master = cluster_->MasterOfSlot(cluster::KeyHashSlot(tag));
            return master >= 0 &&
                   cluster_->Command(
                       master, {"SISMEMBER", "quivane{" + tag + "}:subs:news", ids[i]}) == "1";
          },
          30s, 20ms));
      (i % 4 == 3 ? away : connected).push_back(std::move(receiver));
      if (i % 4 == 3) away.back().ws.reset();
    }
  }

  // The ids away come back, each on the other server, and join the others.
  void ComeBack(std::vector<Receiver>& away, std::vector<Receiver>& connected) {
    for (size_t i = 0; i < away.size(); ++i) {
      ServerProcess& server = *servers_[(i + 1) % 2];
      away[i].ws = WsClient::Connect(server.port(), "/receive/news?subscriberId=" + away[i].type);
      ASSERT_NE(away[i].ws, nullptr);
    }
    for (auto& receiver : away) connected.push_back(std::move(receiver));
  }

  // Publishes "news 1".."news <count>" on `server` from a thread of its own.
  // Joined when it goes, so a failed check cannot leave it running.
  std::jthread PublishNews(ServerProcess& server, int count) {
    newsPublisher_ = WsClient::Connect(server.port(), "/send/news");
    if (!newsPublisher_) sendFailed_ = true;
    return std::jthread([this, count] {
      for (int i = 1; i <= count && newsPublisher_; ++i) {
        if (!newsPublisher_->SendText("news " + std::to_string(i))) sendFailed_ = true;
      }
    });
  }

  std::unique_ptr<RedisCluster> cluster_;
  std::unique_ptr<WsClient> newsPublisher_;
  const std::vector<std::string> types_{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
  std::vector<ServerProcess*> servers_;
  std::vector<Receiver> receivers_;
  std::vector<std::unique_ptr<WsClient>> publishers_;
  std::atomic<bool> sendFailed_{false};
};

TEST_F(RedisClusterTest, LiveTypesSpreadOverTheMastersAndReachEveryServerOnceInOrder) {
  {
    // Seeds of which none tells the map end the start with the reasons.
    const uint16_t nothing = FreePort();
    const std::string seeds = "redis-cluster://127.0.0.1:" + std::to_string(nothing);
    ServerProcess lost({"--redis", seeds});
    EXPECT_EQ(lost.WaitForExit(), 1) << lost.Log();
    EXPECT_NE(lost.Log().find("cluster: cannot connect to Redis at " + seeds + " (slot "),
              std::string::npos)
        << lost.Log();
    EXPECT_NE(lost.Log().find("no node of the cluster told its slots (127.0.0.1:" +
                              std::to_string(nothing) + ": "),
              std::string::npos)
        << lost.Log();
  }
  auto a = StartServer({});
  auto b = StartServer({});
  // A resuming subscriber of every type takes its place in each part's
  // stream before anything is published.
  auto probe = WsClient::ConnectOffering(a->port(), "/receive/", "quivane.resume.v1");
  ASSERT_NE(probe, nullptr);
  const std::string start = NextFrame(*probe)["pos"];
  probe->Abort();
  StartLive({a.get(), b.get()});
  constexpr int kPerType = 100;
  PublishInBackground(1, kPerType).join();
  ExpectEveryMessageOnceInOrder(receivers_, types_.size(), kPerType, Logs());
  // It comes back to a server started after all of it: every message of
  // every type from the parts' streams, once, each type in order.
  auto late = StartServer({});
  auto back =
      WsClient::ConnectOffering(late->port(), "/receive/?after=" + start, "quivane.resume.v1");
  ASSERT_NE(back, nullptr);
  ResumeView resumed;
  resumed.Take(*back, 1'000'000, 2s);  // until nothing more comes
  EXPECT_TRUE(resumed.notices.empty());
  std::map<std::string, int> lastOfType;
  size_t numbered = 0;
  for (const std::string& text : resumed.texts) {
    if (text.rfind("warm", 0) == 0) continue;  // the mesh's warm-ups
    const std::string type = text.substr(0, text.find(' '));
    const int n = std::stoi(text.substr(text.find(' ') + 1));
    EXPECT_EQ(n, lastOfType[type] + 1) << text;
    lastOfType[type] = n;
    ++numbered;
  }
  EXPECT_EQ(numbered, types_.size() * kPerType);
  // The streams that carried the types are on every master.
  std::set<int> typeMasters;
  for (const auto& type : types_) typeMasters.insert(cluster_->MasterOfSlot(SlotOf(type)));
  EXPECT_EQ(typeMasters.size(), 3u);
  EXPECT_EQ(MastersWithStreams().size(), 3u);
}

// With --replicawait a message counts as taken once the replica of its
// stream's master has it: killing that master mid-run, the cluster promotes
// the replica and the servers find it without a restart; nothing is lost,
// nothing doubled, each type stays in order (the old master, back as the
// new one's replica, lets its publishers go on).
TEST_F(RedisClusterTest, LiveFailoverOfAMasterMidRunLosesNothingWithReplicaWait) {
  // 400 messages take each publisher at least 2 s.
  auto a = StartServer({"--replicawait"}, "5ms");
  auto b = StartServer({"--replicawait"}, "5ms");
  StartLive({a.get(), b.get()});
  constexpr int kPerType = 400;
  std::jthread publishing = PublishInBackground(1, kPerType);
  // Part of the run is through on the master that is about to die.
  const int victim = cluster_->MasterOfSlot(SlotOf(types_[0]));
  ASSERT_GE(victim, 0);
  ASSERT_TRUE(PollUntil([&] { return receivers_[0].TakeOne(50ms), receivers_[0].got.size() >= 20; },
                        30s, 1ms));
  const size_t atKill = receivers_[0].got.size();
  const int promoted = cluster_->KillAndWaitForFailover(static_cast<size_t>(victim));
  ASSERT_GE(promoted, 0) << "no replica took over";
  // The promoted master has no replica until the old one comes back as its
  // replica: meanwhile its publishers wait (--replicawait), then go on.
  ASSERT_TRUE(cluster_->Revive(static_cast<size_t>(victim)));
  publishing.join();
  ASSERT_FALSE(sendFailed_);
  EXPECT_EQ(cluster_->MasterOfSlot(SlotOf(types_[0])), promoted);
  EXPECT_LT(atKill, static_cast<size_t>(kPerType));
  ExpectEveryMessageOnceInOrder(receivers_, types_.size(), kPerType, Logs());
  EXPECT_NE(Logs().find("lost the publishing connection to Redis at redis-cluster://"),
            std::string::npos)
      << Logs();
}

// A master added while the servers run and slots moved to it under load
// (redis-cli --cluster reshard, its keys migrated one by one while
// messages are appended): the streams on those slots move with them, the
// servers follow MOVED and ASK, and every message arrives once, in order.
TEST_F(RedisClusterTest, SlotsMovedToAnAddedMasterUnderLoadLoseNothing) {
  // 1,500 messages take each publisher at least 4.5 s.
  auto a = StartServer({}, "3ms");
  auto b = StartServer({}, "3ms");
  StartLive({a.get(), b.get()});
  const int added = cluster_->AddMaster();
  ASSERT_GE(added, 0);
  const std::set<int> before = MastersWithStreams();
  EXPECT_EQ(before.count(added), 0u);
  constexpr int kPerType = 1500;
  std::jthread publishing = PublishInBackground(1, kPerType);
  ASSERT_TRUE(
      PollUntil([&] { return receivers_[0].TakeOne(50ms), !receivers_[0].got.empty(); }, 30s, 1ms));
  std::string output;
  // A quarter of each old master's slots, as a rebalance would.
  for (size_t master : cluster_->Masters()) {
    if (static_cast<int>(master) == added) continue;
    ASSERT_TRUE(cluster_->Reshard(master, static_cast<size_t>(added), 1365, &output)) << output;
  }
  publishing.join();
  ASSERT_FALSE(sendFailed_);
  ExpectEveryMessageOnceInOrder(receivers_, types_.size(), kPerType, Logs());
  // The new master serves some of the streams now.
  EXPECT_EQ(MastersWithStreams().count(added), 1u) << Logs();
}

// A slot caught in the middle of a migration, by hand as redis-cli does it:
// the stream's key is on the importing node already, the part's other keys
// and the slot itself still on the old one. Appends and reads of that stream
// get ASK there and go once each, after ASKING, to the importing node; once
// the slot is handed over, MOVED takes the servers there for good. Every
// message arrives once, in order.
TEST_F(RedisClusterTest, AStreamMigratedAheadOfItsSlotIsServedThroughAsk) {
  auto a = StartServer({});
  auto b = StartServer({});
  StartLive({a.get(), b.get()});
  const size_t part = cluster::ShardOf(types_[0], cluster::kClusterParts);
  const std::string tag = cluster::PartTag(part, cluster::kClusterParts);
  const std::string slot = std::to_string(cluster::KeyHashSlot(tag));
  const std::string stream = "quivane{" + tag + "}:stream";
  const int source = cluster_->MasterOfSlot(cluster::KeyHashSlot(tag));
  ASSERT_GE(source, 0);
  int target = -1;
  for (size_t master : cluster_->Masters()) {
    if (static_cast<int>(master) != source) target = static_cast<int>(master);
  }
  const std::string sourceId = cluster_->NodeId(source), targetId = cluster_->NodeId(target);
  ASSERT_EQ(cluster_->Command(target, {"CLUSTER", "SETSLOT", slot, "IMPORTING", sourceId}), "OK");
  ASSERT_EQ(cluster_->Command(source, {"CLUSTER", "SETSLOT", slot, "MIGRATING", targetId}), "OK");
  ASSERT_EQ(
      cluster_->Command(source, {"MIGRATE", "127.0.0.1", std::to_string(cluster_->port(target)), "",
                                 "0", "5000", "KEYS", stream}),
      "OK");
  PublishInBackground(1, 50).join();
  ExpectEveryMessageOnceInOrder(receivers_, types_.size(), 50, Logs());
  // The appends went to the importing node, which has the stream only.
  EXPECT_EQ(cluster_->Command(target, {"CLUSTER", "COUNTKEYSINSLOT", slot}), "1");
  EXPECT_EQ(cluster_->Command(source, {"CLUSTER", "COUNTKEYSINSLOT", slot}), "2");
  // The rest of the part's keys, then the slot, as redis-cli does.
  for (const char* kind : {":epoch", ":shards"}) {
    ASSERT_EQ(
        cluster_->Command(source, {"MIGRATE", "127.0.0.1", std::to_string(cluster_->port(target)),
                                   "", "0", "5000", "KEYS", "quivane{" + tag + "}" + kind}),
        "OK");
  }
  for (int node : {target, source}) {
    ASSERT_EQ(cluster_->Command(node, {"CLUSTER", "SETSLOT", slot, "NODE", targetId}), "OK");
  }
  ASSERT_TRUE(PollUntil([&] { return cluster_->Settled(); }, 60s, 50ms));
  for (auto& receiver : receivers_) receiver.got.clear();
  PublishInBackground(51, 100).join();
  ExpectEveryMessageOnceInOrder(receivers_, types_.size(), 50, Logs(), 51);
  EXPECT_NE(Logs().find("the slot moved (MOVED " + slot + " "), std::string::npos) << Logs();
}

// Persistent mode: each id's subscription, queue, lease and wake-ups are
// under its part's hash tag, on one slot. Ids on two servers, some away and
// some connected, while a run is published and the slots of some of their
// parts move to another master (their keys migrated one by one meanwhile):
// each id gets every message once, in order, the away ones on the other
// server when they come back.
TEST_F(RedisClusterTest, PersistentIdsGetEverythingOnceWhileTheirSlotsMove) {
  // 2,000 messages take the publisher at least 4 s.
  auto a = StartServer({"-p"}, "2ms");
  auto b = StartServer({"-p"}, "2ms");
  servers_ = {a.get(), b.get()};
  // Ids of the part on the lowest slots (the ones redis-cli moves first)
  // and of others; every fourth away until the end.
  std::vector<Receiver> connected, away;
  ConnectIds(IdsOfPartAndOthers(0), connected, away);
  const int movingMaster = cluster_->MasterOfSlot(SlotOf(connected[0].type));
  ASSERT_GE(movingMaster, 0);
  constexpr int kMessages = 2000;
  std::jthread publishing = PublishNews(*a, kMessages);
  ASSERT_TRUE(
      PollUntil([&] { return connected[0].TakeOne(50ms), !connected[0].got.empty(); }, 30s, 1ms));
  const int target = cluster_->MasterOfSlot(cluster::kClusterSlotCount - 1);
  std::string output;
  ASSERT_TRUE(cluster_->Reshard(static_cast<size_t>(movingMaster), static_cast<size_t>(target),
                                1365, &output))
      << output;
  publishing.join();
  ASSERT_FALSE(sendFailed_);
  EXPECT_EQ(cluster_->MasterOfSlot(SlotOf(connected[0].type)), target);
  ComeBack(away, connected);
  ExpectEveryMessageOnceInOrder(connected, 1, kMessages, Logs());
}

// Persistent mode with --replicawait: a group counts as stored once the
// replica of each master it went to has it. The master of some ids' part
// killed mid-run, its replica promoted: every id, connected or away, gets
// every message in order; only what a delivery had acknowledged may come
// once more (the acknowledgement itself is not waited for).
TEST_F(RedisClusterTest, PersistentFailoverOfAMasterMidRunLosesNothingWithReplicaWait) {
  // 1,000 messages take the publisher at least 2 s.
  auto a = StartServer({"-p", "--replicawait"}, "2ms");
  auto b = StartServer({"-p", "--replicawait"}, "2ms");
  servers_ = {a.get(), b.get()};
  std::vector<Receiver> connected, away;
  ConnectIds(IdsOfPartAndOthers(5), connected, away);
  const int victim = cluster_->MasterOfSlot(SlotOf(connected[0].type));
  ASSERT_GE(victim, 0);
  constexpr int kMessages = 1000;
  std::jthread publishing = PublishNews(*a, kMessages);
  ASSERT_TRUE(PollUntil([&] { return connected[0].TakeOne(50ms), connected[0].got.size() >= 20; },
                        30s, 1ms));
  const size_t atKill = connected[0].got.size();
  ASSERT_GE(cluster_->KillAndWaitForFailover(static_cast<size_t>(victim)), 0);
  ASSERT_TRUE(cluster_->Revive(static_cast<size_t>(victim)));
  publishing.join();
  ASSERT_FALSE(sendFailed_);
  EXPECT_LT(atKill, static_cast<size_t>(kMessages));
  ComeBack(away, connected);
  for (auto& receiver : connected) {
    const auto end = Clock::now() + 90s;
    std::set<std::string> distinct;
    while (distinct.size() < kMessages && Clock::now() < end) {
      receiver.Take(500ms);
      distinct.insert(receiver.got.begin(), receiver.got.end());
    }
    receiver.Take(300ms);
    // Each message's first arrival in publishing order; a second one only
    // of a message already there.
    std::vector<std::string> first;
    std::set<std::string> seen;
    for (const auto& text : receiver.got) {
      if (seen.insert(text).second) first.push_back(text);
    }
    ASSERT_EQ(first.size(), static_cast<size_t>(kMessages)) << receiver.type << "\n" << Logs();
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_EQ(first[i], "news " + std::to_string(i + 1)) << receiver.type;
    }
    EXPECT_LE(receiver.got.size() - first.size(), 16u) << receiver.type;
  }
}

}  // namespace
}  // namespace quivane::testing
