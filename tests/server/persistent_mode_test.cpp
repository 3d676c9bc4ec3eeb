// Persistent mode end to end: a real server over loopback with a real store
// in a temporary home directory. Subscribers known by their id get what was
// published while they were away, in order, across reconnects and restarts;
// nothing is lost in a hand-over and nothing is delivered twice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "server/live_server.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

class PersistentModeTest : public ::testing::Test {
 protected:
  static std::unique_ptr<LiveServer> Start(std::chrono::nanoseconds interval = 0ns,
                                           uint64_t ttl = server::ServerOptions{}.ttlSeconds) {
    return std::make_unique<LiveServer>(interval, "", true, ttl);
  }

  // The subscription is written by the connection's delivery task right
  // after the upgrade: wait until the server has begun that task, so that
  // what is published next is stored for the id.
  static std::unique_ptr<WsClient> Connect(LiveServer& server, const std::string& target,
                                           int receiveBuffer = 0) {
    const uint64_t before = server.DeliveriesBegun();
    auto client = WsClient::Connect(server.port(), target, nullptr, 5s, receiveBuffer);
    EXPECT_NE(client, nullptr) << target;
    EXPECT_TRUE(PollUntil([&] { return server.DeliveriesBegun() > before; }, 10s)) << target;
    return client;
  }

  static void Publish(uint16_t port, const std::string& type,
                      const std::vector<std::string>& messages) {
    auto publisher = WsClient::Connect(port, "/send/" + type);
    ASSERT_NE(publisher, nullptr);
    for (const auto& message : messages) ASSERT_TRUE(publisher->SendText(message));
    // Closing waits for the server's echo, so every message was read.
    publisher->Close(1000);
  }

  static std::vector<std::string> ReceiveAll(WsClient& client,
                                             std::chrono::milliseconds quiet = 1s) {
    std::vector<std::string> received;
    while (auto message = client.Receive(quiet)) received.push_back(*message);
    return received;
  }

  TempHome home_;
};

TEST_F(PersistentModeTest, RefusesSubscribersWithoutAUsableId) {
  auto server = Start();
  struct Case {
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"/receive/news", "A valid 'subscriberId' query param should be passed\n"},
      {"/receive/news?subscriberid=a", "A valid 'subscriberId' query param should be passed\n"},
      {"/receive/?subscriberId=", "A valid 'subscriberId' query param should be passed\n"},
      {"/receive/news?subscriberId=a%00b",
       "The 'subscriberId' query param must not contain the byte 0x00\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpAnswer refusal;
    EXPECT_EQ(WsClient::Connect(server->port(), c.target, &refusal), nullptr);
    EXPECT_EQ(refusal.status, 400);
    EXPECT_EQ(refusal.body, c.body);
    EXPECT_EQ(refusal.headers["content-type"], "text/plain; charset=utf-8");
  }
}

TEST_F(PersistentModeTest, AReturningSubscriberGetsWhatItMissedInOrderThenNewMessages) {
  auto server = Start(100ms);
  Connect(*server, "/receive/news?subscriberId=s1").reset();  // subscribes, leaves
  Publish(server->port(), "news", {"one", "two", "three"});

  auto back = Connect(*server, "/receive/news?subscriberId=s1");
  EXPECT_EQ(back->Receive(), "one");
  EXPECT_EQ(back->Receive(), "two");
  EXPECT_EQ(back->Receive(), "three");
  Publish(server->port(), "news", {"four"});
  EXPECT_EQ(back->Receive(), "four");
  EXPECT_EQ(back->Receive(500ms), std::nullopt);
}

TEST_F(PersistentModeTest, StoredMessagesGoOutAsTextOrBinaryByTheirBytes) {
  auto server = Start();
  Connect(*server, "/receive/news?subscriberId=s1").reset();
  const std::string notUtf8("\xff\x00\xfe", 3);
  {
    auto publisher = WsClient::Connect(server->port(), "/send/news");
    ASSERT_NE(publisher, nullptr);
    ASSERT_TRUE(publisher->SendBinary(notUtf8));
    ASSERT_TRUE(publisher->SendBinary("caf\xC3\xA9"));
    publisher->Close(1000);
  }
  auto back = Connect(*server, "/receive/news?subscriberId=s1");
  EXPECT_EQ(back->Receive(), notUtf8);
  EXPECT_FALSE(back->lastWasText());
  EXPECT_EQ(back->Receive(), "caf\xC3\xA9");
  EXPECT_TRUE(back->lastWasText());
}

TEST_F(PersistentModeTest, ExpiredMessagesAreSkipped) {
  auto server = Start(100ms, /*ttl=*/1);
  Connect(*server, "/receive/news?subscriberId=s1").reset();
  Publish(server->port(), "news", {"old 1", "old 2"});
  std::this_thread::sleep_for(2500ms);  // past the time-to-live and several vacuums

  auto back = Connect(*server, "/receive/news?subscriberId=s1");
  Publish(server->port(), "news", {"fresh"});
  EXPECT_EQ(ReceiveAll(*back), std::vector<std::string>{"fresh"});
}

TEST_F(PersistentModeTest, TypesAndAllFollowTheStoredCopies) {
  auto server = Start();
  // Stored under "all" and under its own type "all": an "all" subscriber
  // gets it twice. An id keeps every type it ever subscribed to.
  auto everything = Connect(*server, "/receive/?subscriberId=e");
  Connect(*server, "/receive/news?subscriberId=n").reset();
  auto laterWeather = Connect(*server, "/receive/weather?subscriberId=n");
  Publish(server->port(), "all", {"to all"});
  Publish(server->port(), "news", {"news item"});
  Publish(server->port(), "weather", {"weather item"});

  EXPECT_EQ(ReceiveAll(*everything),
            (std::vector<std::string>{"to all", "to all", "news item", "weather item"}));
  EXPECT_EQ(ReceiveAll(*laterWeather), (std::vector<std::string>{"news item", "weather item"}));
}

TEST_F(PersistentModeTest, SubscriptionsAndWaitingMessagesSurviveARestart) {
  {
    auto server = Start();
    Connect(*server, "/receive/news?subscriberId=s1").reset();
    Publish(server->port(), "news", {"before restart 1", "before restart 2"});
  }
  auto server = Start();
  auto back = Connect(*server, "/receive/news?subscriberId=s1");
  Publish(server->port(), "news", {"after restart"});
  EXPECT_EQ(ReceiveAll(*back),
            (std::vector<std::string>{"before restart 1", "before restart 2", "after restart"}));
}

TEST_F(PersistentModeTest, TwoConnectionsOfOneIdShareTheMessagesWithoutDuplicates) {
  auto server = Start();
  auto first = Connect(*server, "/receive/news?subscriberId=shared");
  auto second = Connect(*server, "/receive/news?subscriberId=shared");
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) sent.push_back("m" + std::to_string(i));
  Publish(server->port(), "news", sent);

  std::vector<std::string> a, b;
  std::thread readA([&] { a = ReceiveAll(*first); });
  std::thread readB([&] { b = ReceiveAll(*second); });
  readA.join();
  readB.join();
  std::multiset<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all, std::multiset<std::string>(sent.begin(), sent.end()));
  // Each connection sees its share in publishing order.
  auto index = [](const std::string& m) { return std::stoi(m.substr(1)); };
  for (const auto* got : {&a, &b}) {
    for (size_t i = 1; i < got->size(); ++i) EXPECT_LT(index((*got)[i - 1]), index((*got)[i]));
  }
}

// A subscriber that stops reading is cut in the middle of a stream: its
// writer's write times out with messages taken into its outbox and more
// waiting in the store. Every message that was not written out to the
// socket (from the one the log line names on) waits for the id's next
// connection; only what the socket took before the cut is gone with it.
TEST_F(PersistentModeTest, ACutSubscriberGetsEveryMessageNotWrittenOutOnItsNextConnection) {
  auto server = Start();
  LogCapture log;
  auto stuck = Connect(*server, "/receive/big?subscriberId=slow", /*receiveBuffer=*/4096);
  // 16 KiB each: the writer's outbox holds a dozen or more of them at once.
  const int kCount = 400;
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; ++i)
    sent.push_back(std::to_string(i) + ":" + std::string(16 * 1024, 'x'));
  Publish(server->port(), "big", sent);

  const std::string failedWrite = "error sending websocket message ";
  ASSERT_TRUE(log.WaitFor(failedWrite, 30s));
  ASSERT_TRUE(log.WaitFor("Subscriber 'slow' disconnected", 10s));
  std::string contents = log.Contents();
  int firstNotWritten = std::stoi(contents.substr(contents.find(failedWrite) + failedWrite.size()));
  ASSERT_LT(firstNotWritten, kCount - 20);

  auto back = Connect(*server, "/receive/big?subscriberId=slow");
  std::vector<int> received;
  for (const auto& message : ReceiveAll(*back, 3s)) received.push_back(std::stoi(message));
  std::vector<int> expected;
  for (int i = firstNotWritten; i < kCount; ++i) expected.push_back(i);
  EXPECT_EQ(received, expected);
}

// Publishers publish while the subscribers of three ids keep reconnecting.
// Afterwards every id has received the messages of its type in order and
// never twice, and the store has written every message out exactly once per
// id. A client may still miss some: what the socket took but the client had
// not read when it closed or reset the connection is gone with it, and under
// load that can be several runs' worth.
TEST_F(PersistentModeTest, SoakWithReconnectingSubscribersLosesNothingButInFlightWrites) {
  server::ServerOptions options;
  options.persistent = true;
  options.interval = 0ns;
  options.metricsAddr = "127.0.0.1:0";  // LiveServer binds a free port
  auto server = std::make_unique<LiveServer>(options);
  const std::vector<std::string> ids{"alpha", "beta", "gamma"};
  for (const auto& id : ids) Connect(*server, "/receive/soak?subscriberId=" + id).reset();

  std::atomic<bool> publishing{true};
  std::vector<int> publishedCount(2, 0);
  std::vector<std::unique_ptr<WsClient>> publisherClients;
  for (int p = 0; p < 2; ++p) {
    publisherClients.push_back(WsClient::Connect(server->port(), "/send/soak"));
    ASSERT_NE(publisherClients.back(), nullptr);
  }
  // Publisher p's message n; counted once sent.
  auto publish = [&](int p, int n) {
    if (!publisherClients[p]->SendText("p" + std::to_string(p) + ":" + std::to_string(n))) {
      return false;
    }
    publishedCount[p] = n + 1;
    return true;
  };
  std::vector<std::thread> publishers;
  for (int p = 0; p < 2; ++p) {
    publishers.emplace_back([&, p] {
      for (int n = 0; publishing && n < 400; ++n) {
        if (!publish(p, n)) break;
        std::this_thread::sleep_for(2ms);
      }
    });
  }

  struct Seen {
    std::map<int, std::vector<int>> byPublisher;
    int endedConnections = 0;
  };
  // Every entry exists before the threads start: each thread then touches
  // only its own, and the map itself is never changed concurrently.
  std::map<std::string, Seen> seen;
  for (const auto& id : ids) seen[id];
  std::vector<std::thread> subscribers;
  for (const auto& id : ids) {
    subscribers.emplace_back([&, id] {
      std::mt19937 random(std::hash<std::string>{}(id));
      Seen& mine = seen.at(id);
      auto record = [&](const std::string& message) {
        int p = message[1] - '0';
        mine.byPublisher[p].push_back(std::stoi(message.substr(3)));
      };
      auto until = std::chrono::steady_clock::now() + 4s;
      while (std::chrono::steady_clock::now() < until) {
        auto client = WsClient::Connect(server->port(), "/receive/soak?subscriberId=" + id);
        if (!client) continue;
        auto stay = std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 200);
        while (std::chrono::steady_clock::now() < stay) {
          if (auto message = client->Receive(20ms)) record(*message);
        }
        if (random() % 2) {
          client->Close(1000);
        } else {
          client->Abort();
        }
        ++mine.endedConnections;
      }
    });
  }
  for (auto& t : subscribers) t.join();
  publishing = false;
  for (auto& t : publishers) t.join();
  // One more from each once every subscriber's connection has gone: a
  // message written to a connection that then goes is lost with it, and the
  // tail checked below must not be such a one.
  for (int p = 0; p < 2; ++p) {
    ASSERT_TRUE(publish(p, publishedCount[p]));
    publisherClients[p]->Close(1000);
  }
  // Every message is in by now (a publisher's close waits for the server's
  // echo): each id's last connection gets whatever is still waiting.
  std::map<std::string, std::unique_ptr<WsClient>> last;
  for (const auto& id : ids) {
    last[id] = WsClient::Connect(server->port(), "/receive/soak?subscriberId=" + id);
    ASSERT_NE(last[id], nullptr);
  }
  for (const auto& id : ids) {
    while (auto message = last[id]->Receive(2s)) {
      seen[id].byPublisher[(*message)[1] - '0'].push_back(std::stoi(message->substr(3)));
    }
  }

  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const Seen& mine = seen[id];
    EXPECT_GT(mine.endedConnections, 0);
    for (int p = 0; p < 2; ++p) {
      SCOPED_TRACE("publisher " + std::to_string(p));
      const auto& got = mine.byPublisher.count(p) ? mine.byPublisher.at(p) : std::vector<int>{};
      for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]);
      // Whatever was lost with an earlier connection, the last one got
      // the tail.
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), publishedCount[p] - 1);
    }
  }
  // Written out once per id, none twice, none dropped, none left waiting.
  const double expected = 3.0 * (publishedCount[0] + publishedCount[1]);
  const uint16_t metrics = server->metricsPort();
  PollUntil(
      [&] { return ScrapeMetric(metrics, "quivane_store_messages_delivered_total") >= expected; },
      10s);
  EXPECT_EQ(ScrapeMetric(metrics, "quivane_store_messages_delivered_total"), expected);
  EXPECT_EQ(ScrapeMetric(metrics, "quivane_store_waiting_keys"), 0);
}

}  // namespace
}  // namespace quivane::testing
