// The server on four I/O threads, end to end over loopback: one order for
// every subscriber of a type and of "all" whatever thread serves it, nothing
// lost or doubled under publishers that send flat out, and a subscriber that
// falls behind holding up nobody (kept while within its backlog, cut with
// 1008 beyond it). The listener hands connections to the threads in turn,
// so clients connected one after another land on consecutive threads.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pubsub/resume_feed.h"
#include "server/live_server.h"
#include "support/log_capture.h"
#include "support/redis_server.h"
#include "support/resume_frames.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kThreads = 4;

server::ServerOptions Threaded() {
  server::ServerOptions options;
  options.threads = kThreads;
  options.interval = 0ns;
  return options;
}

std::unique_ptr<WsClient> Connect(uint16_t port, const std::string& target, int receiveBuffer = 0) {
  auto client = WsClient::Connect(port, target, nullptr, 5s, receiveBuffer);
  EXPECT_NE(client, nullptr) << target;
  return client;
}

// Reads `count` messages on a thread of its own.
class Reader {
 public:
  Reader(WsClient& client, size_t count)
      : thread_([this, &client, count] {
          while (texts_.size() < count) {
            auto text = client.Receive(20s);
            if (!text) return;
            texts_.push_back(std::move(*text));
          }
        }) {}
  const std::vector<std::string>& Join() {
    if (thread_.joinable()) thread_.join();
    return texts_;
  }

 private:
  std::vector<std::string> texts_;
  std::thread thread_;
};

std::vector<std::string> Only(const std::vector<std::string>& texts, char type) {
  std::vector<std::string> kept;
  for (const std::string& text : texts) {
    if (!text.empty() && text[0] == type) kept.push_back(text);
  }
  return kept;
}

TEST(ThreadsTest, EverySubscriberOfATypeAndOfAllSeesOneOrderWhateverItsThread) {
  LiveServer server(Threaded());
  const uint16_t port = server.port();
  // Two plain subscribers of "t" per thread, a resuming one per thread, the
  // subscriber of "all", three of "u", then the publishers (accepted on
  // every thread, served on the dispatcher's).
  std::vector<std::unique_ptr<WsClient>> plain, resuming, ofU;
  for (unsigned i = 0; i < 2 * kThreads; ++i) plain.push_back(Connect(port, "/receive/t"));
  for (unsigned i = 0; i < kThreads; ++i) {
    resuming.push_back(WsClient::ConnectOffering(port, "/receive/t", pubsub::kResumeProtocol));
    ASSERT_NE(resuming.back(), nullptr);
  }
  auto everything = Connect(port, "/receive/");
  for (unsigned i = 0; i < kThreads - 1; ++i) ofU.push_back(Connect(port, "/receive/u"));

  constexpr int kPerPublisher = 3000;
  constexpr int kTPublishers = 3;
  std::vector<std::unique_ptr<WsClient>> publishers;
  for (int p = 0; p < kTPublishers; ++p) publishers.push_back(Connect(port, "/send/t"));
  publishers.push_back(Connect(port, "/send/u"));

  const size_t tCount = kTPublishers * kPerPublisher;
  std::vector<std::unique_ptr<Reader>> readers;
  for (auto& client : plain) readers.push_back(std::make_unique<Reader>(*client, tCount));
  for (auto& client : ofU) readers.push_back(std::make_unique<Reader>(*client, kPerPublisher));
  Reader all(*everything, tCount + kPerPublisher);
  std::vector<ResumeView> views(resuming.size());
  std::vector<std::thread> viewers;
  for (size_t i = 0; i < resuming.size(); ++i) {
    viewers.emplace_back([&, i] { views[i].Take(*resuming[i], tCount, 20s); });
  }

  // Flat out, all at once.
  std::vector<std::thread> sending;
  for (size_t p = 0; p < publishers.size(); ++p) {
    sending.emplace_back([&, p] {
      const std::string prefix = p < kTPublishers ? "t" + std::to_string(p) + ":" : "u:";
      for (int n = 0; n < kPerPublisher; ++n) {
        if (!publishers[p]->SendText(prefix + std::to_string(n))) return;
      }
    });
  }
  for (auto& thread : sending) thread.join();
  for (auto& thread : viewers) thread.join();

  const std::vector<std::string>& reference = readers[0]->Join();
  ASSERT_EQ(reference.size(), tCount);
  // Each publisher's messages once each, in the order it sent them.
  std::map<std::string, int> next;
  for (const std::string& text : reference) {
    const std::string who = text.substr(0, text.find(':') + 1);
    ASSERT_EQ(text, who + std::to_string(next[who]++)) << "lost, doubled or out of order";
  }
  for (size_t i = 1; i < plain.size(); ++i) {
    EXPECT_EQ(readers[i]->Join(), reference) << "plain subscriber " << i;
  }
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].texts, reference) << "resuming subscriber " << i;
  }
  std::vector<std::string> uOrder;
  for (int n = 0; n < kPerPublisher; ++n) uOrder.push_back("u:" + std::to_string(n));
  for (size_t i = plain.size(); i < readers.size(); ++i) EXPECT_EQ(readers[i]->Join(), uOrder);
  // "all" sees both types, each in the order its subscribers saw it.
  const std::vector<std::string>& merged = all.Join();
  EXPECT_EQ(merged.size(), tCount + kPerPublisher);
  EXPECT_EQ(Only(merged, 't'), reference);
  EXPECT_EQ(Only(merged, 'u'), uOrder);
}

TEST(ThreadsTest, TheLatestSubscriberOfAllReceivesWhicheverThreadServesEither) {
  LiveServer server(Threaded());
  std::vector<std::unique_ptr<WsClient>> alls;
  // One on each thread, connected in turn: only the last receives.
  for (unsigned i = 0; i < kThreads; ++i) alls.push_back(Connect(server.port(), "/receive/all"));
  auto publisher = Connect(server.port(), "/send/all");
  ASSERT_TRUE(publisher->SendText("m"));
  EXPECT_EQ(alls.back()->Receive(), "m");
  EXPECT_EQ(alls.back()->Receive(), "m");  // once as "all", once as its own type
  for (unsigned i = 0; i + 1 < kThreads; ++i) {
    EXPECT_EQ(alls[i]->Receive(200ms), std::nullopt) << i;
    EXPECT_FALSE(alls[i]->closed());
  }
}

TEST(ThreadsTest, ASubscriberThatFallsBehindHoldsUpNoBystanderOnAnyThread) {
  server::ServerOptions options = Threaded();
  // Kept while the test holds it back: neither cut for its pace nor for
  // what waits for it.
  options.writeTimeLimit = 120s;
  options.maxBacklogBytes = 256 << 20;
  LiveServer server(options);
  const uint16_t port = server.port();
  auto slow = Connect(port, "/receive/big", 4096);  // reads nothing for now
  std::vector<std::unique_ptr<WsClient>> bystanders;
  for (unsigned i = 0; i < kThreads; ++i) bystanders.push_back(Connect(port, "/receive/tick"));
  auto bigPublisher = Connect(port, "/send/big");
  auto tickPublisher = Connect(port, "/send/tick");

  // Far more than its socket's buffers take: most of it waits in the
  // server for the slow subscriber.
  constexpr int kBig = 24;
  for (int i = 0; i < kBig; ++i) {
    ASSERT_TRUE(bigPublisher->SendText(std::to_string(i) + std::string(1 << 20, 'x')));
  }
  ASSERT_TRUE(bigPublisher->Ping(20s));  // every big message is taken by now

  constexpr int kTicks = 100;
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> sentAt(kTicks);
  std::vector<std::unique_ptr<Reader>> readers;
  for (auto& bystander : bystanders)
    readers.push_back(std::make_unique<Reader>(*bystander, kTicks));
  for (int i = 0; i < kTicks; ++i) {
    sentAt[i] = Clock::now();
    ASSERT_TRUE(tickPublisher->SendText("tick " + std::to_string(i)));
  }
  for (size_t b = 0; b < readers.size(); ++b) {
    const std::vector<std::string>& ticks = readers[b]->Join();
    ASSERT_EQ(ticks.size(), size_t{kTicks}) << "bystander " << b << " was held up";
    for (int i = 0; i < kTicks; ++i) EXPECT_EQ(ticks[i], "tick " + std::to_string(i));
  }
  const auto heldFor = Clock::now() - sentAt.front();
  // Every tick reached every bystander while the slow subscriber still had
  // its big messages waiting; it then gets all of them, in order.
  for (int i = 0; i < kBig; ++i) {
    auto message = slow->Receive(30s);
    ASSERT_TRUE(message) << i;
    EXPECT_EQ(message->substr(0, message->find('x')), std::to_string(i));
    EXPECT_EQ(message->size(), std::to_string(i).size() + (1 << 20));
  }
  std::cout << "ticks to every bystander within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(heldFor).count()
            << " ms of the first being sent\n";
}

TEST(ThreadsTest, ASubscriberTooFarBehindIsCutWith1008AndCounted) {
  server::ServerOptions options = Threaded();
  options.writeTimeLimit = 120s;  // the backlog, not the pace, cuts it
  options.maxBacklogBytes = 2 << 20;
  options.metricsAddr = "127.0.0.1:0";
  LiveServer server(options);
  LogCapture log;
  const uint16_t port = server.port();
  auto stuck = Connect(port, "/receive/big", 4096);
  auto bystander = Connect(port, "/receive/tick");
  auto bigPublisher = Connect(port, "/send/big");
  auto tickPublisher = Connect(port, "/send/tick");
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(bigPublisher->SendText(std::string(1 << 20, 'x')));
  EXPECT_TRUE(log.WaitFor("subscriber of type \"big\" fell", 20s)) << log.Contents();
  ASSERT_TRUE(tickPublisher->SendText("after"));
  EXPECT_EQ(bystander->Receive(), "after");
  while (stuck->Receive(20s)) {
  }
  EXPECT_TRUE(stuck->closed());
  EXPECT_EQ(stuck->closeCode(), std::optional<uint16_t>(1008));
  EXPECT_EQ(ScrapeMetric(server.metricsPort(), "quivane_slow_subscribers_disconnected_total"), 1);
}

// Persistent mode: the store and the delivery tasks live on the first
// thread, the connections on all four. Every id receives each message of
// its type once and in order, and what an id missed while away reaches it
// on the thread its next connection lands on.
TEST(ThreadsTest, PersistentIdsOnEveryThreadReceiveEachMessageOnceInOrder) {
  for (const bool onRedis : {false, true}) {
    SCOPED_TRACE(onRedis ? "redis" : "leveldb");
    std::unique_ptr<RedisServer> redis;
    if (onRedis) {
      if (!RedisServer::Available()) {
        std::cout << "no redis-server: the Redis case is left out\n";
        continue;
      }
      redis = std::make_unique<RedisServer>();
      ASSERT_TRUE(redis->started());
    }
    TempHome home;
    server::ServerOptions options = Threaded();
    options.persistent = true;
    if (redis) options.redisUrl = redis->url();
    LiveServer server(options);
    // The subscription is written by the id's delivery task: wait for it
    // before publishing.
    auto subscribe = [&](const std::string& id) {
      const uint64_t before = server.DeliveriesBegun();
      auto client = Connect(server.port(), "/receive/p?subscriberId=" + id);
      EXPECT_TRUE(PollUntil([&] { return server.DeliveriesBegun() > before; }, 10s)) << id;
      return client;
    };
    auto publish = [&](const std::string& prefix, int count) {
      std::vector<std::string> texts;
      for (int i = 0; i < count; ++i) texts.push_back(prefix + std::to_string(i));
      auto publisher = Connect(server.port(), "/send/p");
      for (const std::string& text : texts) EXPECT_TRUE(publisher->SendText(text));
      publisher->Close(1000);  // waits for the echo: every message was read
      return texts;
    };
    std::vector<std::unique_ptr<WsClient>> subscribers;
    for (unsigned i = 0; i < kThreads; ++i)
      subscribers.push_back(subscribe("id" + std::to_string(i)));

    constexpr int kCount = 300;
    std::vector<std::unique_ptr<Reader>> readers;
    for (auto& subscriber : subscribers)
      readers.push_back(std::make_unique<Reader>(*subscriber, kCount));
    const std::vector<std::string> first = publish("m", kCount);
    for (unsigned i = 0; i < kThreads; ++i) EXPECT_EQ(readers[i]->Join(), first) << "id" << i;

    // id1 goes away (its close answered: nothing more is written to it).
    subscribers[1]->Close(1000);
    const std::vector<std::string> missed = publish("n", 50);
    for (unsigned i = 0; i < kThreads; ++i) {
      if (i == 1) continue;
      for (const std::string& text : missed) EXPECT_EQ(subscribers[i]->Receive(20s), text) << i;
    }
    auto back = subscribe("id1");
    for (const std::string& text : missed) EXPECT_EQ(back->Receive(20s), text);
    EXPECT_EQ(back->Receive(300ms), std::nullopt);
  }
}

}  // namespace
}  // namespace quivane::testing
