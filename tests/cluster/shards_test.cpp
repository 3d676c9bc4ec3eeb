// A cluster over several Redis shards, in real binaries over real
// redis-servers: live messages spread over the shards by type and still reach
// every subscriber of every server once, in each type's order; a persistent
// id away on one server and back on another gets everything, however many
// shards there are; a server given another list of shards refuses to start.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cluster/shard_map.h"
#include "support/cluster_fixture.h"
#include "support/live_mesh.h"
#include "support/poll.h"
#include "support/redis_server.h"
#include "support/resume_frames.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kShardPrefix = "sh";

class ShardsTest : public ShardedClusterTest {
 protected:
  std::unique_ptr<ServerProcess> StartShardedServer(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"-i", "0"});
    return StartClusterServer(AllShards(), kShardPrefix, std::move(extra));
  }

  // An integer query summed over every shard.
  long long SumOverShards(const std::vector<std::string>& args) const {
    long long sum = 0;
    for (const auto& shard : shards_) sum += std::stoll(shard->Command(args));
    return sum;
  }
};

TEST_F(ShardsTest, LiveTypesSpreadOverShardsAndEverySubscriberGetsEachMessageOnceInTypeOrder) {
  StartShards(2);
  auto a = StartShardedServer({});
  auto b = StartShardedServer({});
  const std::vector<std::string> types{"t0", "t1", "t2", "t3", "t4", "t5"};
  std::vector<ServerProcess*> servers{a.get(), b.get()};

  std::vector<Receiver> receivers;
  std::vector<std::unique_ptr<WsClient>> publishers;
  ASSERT_NO_FATAL_FAILURE(StartLiveMesh(servers, types, receivers, publishers));

  constexpr int kPerType = 60;
  for (int i = 1; i <= kPerType; ++i) {
    for (size_t t = 0; t < types.size(); ++t) {
      ASSERT_TRUE(publishers[t]->SendText(types[t] + " " + std::to_string(i)));
    }
  }
  ExpectEveryMessageOnceInOrder(receivers, types.size(), kPerType,
                                a->Log() + "\n----\n" + b->Log());
  // Both shards carried some of the types.
  for (const auto& shard : shards_) {
    EXPECT_GT(std::stoll(shard->Command({"XLEN", std::string(kShardPrefix) + ":stream"})), 0);
  }
}

TEST_F(ShardsTest, PersistentIdAwayOnOneServerAndBackOnAnotherGetsEverythingOnEveryLayout) {
  const std::vector<std::string> ids{"ida", "idb", "idc", "idd", "ide", "idf"};
  for (size_t shardCount : {1u, 2u, 3u}) {
    SCOPED_TRACE(std::to_string(shardCount) + " shard(s)");
    StartShards(shardCount);
    auto a = StartShardedServer({"-p"});
    auto b = StartShardedServer({"-p"});
    const std::string subs = std::string(kShardPrefix) + ":subs:news";
    for (const auto& id : ids) {
      auto client = WsClient::Connect(a->port(), "/receive/news?subscriberId=" + id);
      ASSERT_NE(client, nullptr);
      ASSERT_TRUE(PollUntil(
          [&] {
            return SumOverShards({"SISMEMBER", subs, id}) == 1;
          },
          20s))
          << id;
    }  // subscribed on A, then away

    constexpr int kEach = 10;
    std::vector<std::string> expected;
    for (ServerProcess* server : {a.get(), b.get()}) {
      auto publisher = WsClient::Connect(server->port(), "/send/news");
      ASSERT_NE(publisher, nullptr);
      const std::string from = server == a.get() ? "A" : "B";
      for (int i = 1; i <= kEach; ++i) {
        expected.push_back(from + " " + std::to_string(i));
        ASSERT_TRUE(publisher->SendText(expected.back()));
      }
      // In every id's queue before the next server publishes, so the order
      // between the two is known.
      for (const auto& id : ids) {
        const std::string queue = std::string(kShardPrefix) + ":queue:" + id;
        ASSERT_TRUE(PollUntil(
            [&] {
              return SumOverShards({"LLEN", queue}) == static_cast<long long>(expected.size());
            },
            20s))
            << id;
      }
    }
    // Each id's queue is on one shard, and with several shards not all on one.
    std::set<size_t> shardsWithQueues;
    for (const auto& id : ids) {
      int holders = 0;
      for (size_t s = 0; s < shards_.size(); ++s) {
        if (shards_[s]->Command({"EXISTS", std::string(kShardPrefix) + ":queue:" + id}) == "1") {
          ++holders;
          shardsWithQueues.insert(s);
        }
      }
      EXPECT_EQ(holders, 1) << id;
    }
    if (shardCount > 1) {
      EXPECT_GT(shardsWithQueues.size(), 1u);
    }

    for (const auto& id : ids) {
      auto back = WsClient::Connect(b->port(), "/receive/news?subscriberId=" + id);
      ASSERT_NE(back, nullptr);
      for (const auto& text : expected) EXPECT_EQ(back->Receive(10s), text) << id;
      EXPECT_EQ(back->Receive(300ms), std::nullopt) << id;
    }
  }
}

TEST_F(ShardsTest, AServerGivenAnotherShardListRefusesToStartWithTheReason) {
  StartShards(3);
  {
    // The cluster's list: the first two, in this order.
    auto first = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--redis", ShardList({0, 1}), "--redisprefix", kShardPrefix});
    ASSERT_TRUE(first->WaitUntilListening()) << first->Log();
    // It listens before its bus has started: the records show when it has.
    ASSERT_TRUE(PollUntil(
        [&] {
          return shards_[1]->Command({"GET", std::string(kShardPrefix) + ":shards"}) == "2 of 2";
        },
        20s))
        << first->Log();
  }
  struct Case {
    const char* what;
    std::vector<size_t> order;
    bool persistent;
  };
  const Case cases[] = {
      {"the same shards in another order", {1, 0}, false},
      {"one shard left out", {0}, false},
      {"a shard added", {0, 1, 2}, true},
      {"another order, persistent mode", {1, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--redis", ShardList(c.order), "--redisprefix", kShardPrefix};
    if (c.persistent) args.push_back("-p");
    ServerProcess refused(args);
    EXPECT_NE(refused.WaitForExit(), 0);
    EXPECT_TRUE(refused.WaitForLog("every server needs the same --redis list in the same order"))
        << refused.Log();
  }
  // What they found is what the first server recorded; nothing was added.
  EXPECT_EQ(shards_[0]->Command({"GET", std::string(kShardPrefix) + ":shards"}), "1 of 2");
  EXPECT_EQ(shards_[1]->Command({"GET", std::string(kShardPrefix) + ":shards"}), "2 of 2");
  EXPECT_EQ(shards_[2]->Command({"EXISTS", std::string(kShardPrefix) + ":shards"}), "0");
}

// With several shards each type has its order on its shard, and a position
// of every type carries a place in each shard's stream: a subscriber of one
// type or of "all" resumes exactly on any server, also one that restarted
// (what its history does not hold comes from the streams).
TEST_F(ShardsTest, ResumingSubscribersResumeExactlyOnAnyServerAndAfterARestart) {
  StartShards(2);
  const std::vector<std::string> small{"--historymessages", "3"};
  auto a = StartShardedServer(small);
  auto b = StartShardedServer(small);
  // Two types, one on each shard.
  const std::string news = "news";
  std::string other;
  for (int i = 0; other.empty(); ++i) {
    const std::string candidate = "t" + std::to_string(i);
    if (cluster::ShardOf(candidate, 2) != cluster::ShardOf(news, 2)) other = candidate;
  }
  const std::string protocol = "quivane.resume.v1";
  auto newsOnA = WsClient::ConnectOffering(a->port(), "/receive/" + news, protocol);
  auto allOnA = WsClient::ConnectOffering(a->port(), "/receive/", protocol);
  ASSERT_TRUE(newsOnA && allOnA);
  const std::string newsStart = NextFrame(*newsOnA)["pos"];
  const std::string allStart = NextFrame(*allOnA)["pos"];
  // A place in each shard's stream.
  EXPECT_NE(allStart.find('/'), std::string::npos) << allStart;
  EXPECT_EQ(newsStart.find('/'), std::string::npos) << newsStart;

  auto newsPublisher = WsClient::Connect(b->port(), "/send/" + news);
  auto otherPublisher = WsClient::Connect(b->port(), "/send/" + other);
  ASSERT_TRUE(newsPublisher && otherPublisher);
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(newsPublisher->SendText("n" + std::to_string(i)));
    ASSERT_TRUE(otherPublisher->SendText("o" + std::to_string(i)));
  }
  ResumeView newsSeen, allSeen;
  newsSeen.Take(*newsOnA, 10);
  allSeen.Take(*allOnA, 20);
  ASSERT_EQ(allSeen.texts.size(), 20u);
  // Where the subscriber of "all" stood after its first 7 messages.
  allOnA->Abort();
  auto allAgain = WsClient::ConnectOffering(a->port(), "/receive/?after=" + allStart, protocol);
  ASSERT_NE(allAgain, nullptr);
  ResumeView firstSeven;
  firstSeven.Take(*allAgain, 7);
  ASSERT_EQ(firstSeven.texts.size(), 7u);
  allAgain->Abort();

  auto prefixed = [](const std::string& prefix, int firstN, int last) {
    std::vector<std::string> out;
    for (int i = firstN; i <= last; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  auto ofPrefix = [](const std::vector<std::string>& texts, char prefix) {
    std::vector<std::string> out;
    for (const std::string& text : texts) {
      if (text[0] == prefix) out.push_back(text);
    }
    return out;
  };
  // Every frame, until the server has nothing more for the subscriber.
  auto resume = [&](ServerProcess& server, const std::string& target) {
    ResumeView view;
    auto client = WsClient::ConnectOffering(server.port(), target, protocol);
    EXPECT_NE(client, nullptr);
    if (client) view.Take(*client, 1000, 1s);
    return view;
  };
  auto check = [&](ServerProcess& server, const char* where) {
    SCOPED_TRACE(where);
    ResumeView newsBack = resume(server, "/receive/" + news + "?after=" + newsStart);
    EXPECT_TRUE(newsBack.notices.empty()) << nlohmann::json(newsBack.notices).dump();
    EXPECT_EQ(newsBack.texts, prefixed("n", 1, 10));
    ResumeView allBack = resume(server, "/receive/?after=" + allStart);
    EXPECT_TRUE(allBack.notices.empty()) << nlohmann::json(allBack.notices).dump();
    EXPECT_EQ(ofPrefix(allBack.texts, 'n'), prefixed("n", 1, 10));
    EXPECT_EQ(ofPrefix(allBack.texts, 'o'), prefixed("o", 1, 10));
    // From the middle: the rest of each type, nothing twice.
    ResumeView rest = resume(server, "/receive/?after=" + firstSeven.pos);
    EXPECT_TRUE(rest.notices.empty()) << nlohmann::json(rest.notices).dump();
    std::multiset<std::string> got(rest.texts.begin(), rest.texts.end());
    got.insert(firstSeven.texts.begin(), firstSeven.texts.end());
    EXPECT_EQ(got, std::multiset<std::string>(allSeen.texts.begin(), allSeen.texts.end()));
    // A position of every type serves a subscriber of one type too.
    ResumeView newsFromAll = resume(server, "/receive/" + news + "?after=" + allStart);
    EXPECT_TRUE(newsFromAll.notices.empty());
    EXPECT_EQ(newsFromAll.texts, prefixed("n", 1, 10));
  };
  check(*a, "the server it was on");
  check(*b, "another server");
  // A position of another cluster: one notice of an unknown gap, then what
  // the server holds (the newest 3 of each type).
  std::string foreign = allStart;
  foreign[0] = foreign[0] == 'a' ? 'b' : 'a';
  ResumeView unknown = resume(*b, "/receive/?after=" + foreign);
  ASSERT_EQ(unknown.notices.size(), 1u) << nlohmann::json(unknown.notices).dump();
  EXPECT_TRUE(unknown.notices[0]["missed"].is_null());
  EXPECT_EQ(ofPrefix(unknown.texts, 'n'), prefixed("n", 8, 10));
  EXPECT_EQ(ofPrefix(unknown.texts, 'o'), prefixed("o", 8, 10));
  b.reset();
  auto restarted = StartShardedServer(small);
  check(*restarted, "a server started after");
}

}  // namespace
}  // namespace quivane::testing
