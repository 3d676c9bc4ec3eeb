// Redis's bad days, on real binaries and a real redis-server: a Redis busy
// with a script, paused, gone, or one that refuses large values. Each test
// holds the promise users rely on: every message a publisher handed over
// reaches every subscribed id, once and in order, or the log says how many
// were lost and why.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/server_options.h"
#include "support/cluster_fixture.h"
#include "support/pattern.h"
#include "support/poll.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPrefix = "ft";

// A script that keeps Redis's only thread for `ms` milliseconds; once past
// busy-reply-threshold every other client is answered BUSY.
std::vector<std::string> BusyScript(int ms) {
  return {"EVAL",
          "local t = redis.call('TIME') local start = t[1] * 1000000 + t[2] "
          "while true do local n = redis.call('TIME') "
          "if n[1] * 1000000 + n[2] - start > tonumber(ARGV[1]) * 1000 then break end end "
          "return 1",
          "0", std::to_string(ms)};
}

class RedisFaultsTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    if (IsSkipped()) return;
    redis_ =
        std::make_unique<RedisServer>(std::vector<std::string>{"--busy-reply-threshold", "100"});
    ASSERT_TRUE(redis_->started());
  }

  std::unique_ptr<ServerProcess> StartServer(std::vector<std::string> extra) {
    return StartClusterServer(redis_->url(), kPrefix, std::move(extra));
  }

  std::string Redis(const std::vector<std::string>& args) { return redis_->Command(args); }

  bool WaitForRedis(const std::vector<std::string>& args, const std::string& expected,
                    std::chrono::seconds deadline = 20s) {
    return ClusterTest::WaitForRedis(*redis_, args, expected, deadline);
  }

  // Connects an id and waits until its subscription is in Redis.
  std::unique_ptr<WsClient> Subscribe(const ServerProcess& server, const std::string& id,
                                      const std::string& type = "news") {
    return SubscribeId(server, *redis_, kPrefix, id, type);
  }

  // A live subscriber and publisher on "news", once the subscriber's
  // registration has reached the cluster (a warm-up message came through)
  // and the warm-ups are drained. Null clients when either could not connect.
  struct LivePair {
    std::unique_ptr<WsClient> subscriber;
    std::unique_ptr<WsClient> publisher;
  };
  LivePair ConnectWarmLivePair(const ServerProcess& server) {
    LivePair pair{WsClient::Connect(server.port(), "/receive/news"),
                  WsClient::Connect(server.port(), "/send/news")};
    if (!pair.subscriber || !pair.publisher) return {};
    for (int i = 0; i < 100 && !pair.subscriber->Receive(50ms); ++i) {
      if (!pair.publisher->SendText("warm")) return {};
    }
    while (pair.subscriber->Receive(200ms)) {
    }
    return pair;
  }

  // Keeps Redis busy with a script on a thread of its own; returns once
  // Redis answers BUSY to others.
  void StartBusyScript(int ms) {
    busy_ = std::thread([this, ms] { Redis(BusyScript(ms)); });
    PollUntil([&] { return Redis({"PING"}).rfind("(error) BUSY", 0) == 0; }, 10s, 5ms);
  }

  void TearDown() override {
    if (busy_.joinable()) busy_.join();
  }

  static std::vector<std::string> Numbered(const std::string& stem, int from, int to) {
    std::vector<std::string> texts;
    for (int i = from; i <= to; ++i) texts.push_back(stem + " " + std::to_string(i));
    return texts;
  }

  std::unique_ptr<RedisServer> redis_;
  std::thread busy_;
};

// The code of the close frame the server sends, read from raw frames.
std::optional<uint16_t> CloseCodeOf(WsClient& client) {
  while (auto frame = client.ReceiveRawFrame(10s)) {
    if (frame->opcode != 8) continue;
    if (frame->payload.size() < 2) return std::nullopt;
    return static_cast<uint16_t>(static_cast<uint8_t>(frame->payload[0]) << 8 |
                                 static_cast<uint8_t>(frame->payload[1]));
  }
  return std::nullopt;
}

TEST_F(RedisFaultsTest, ABusyRedisDelaysStoringButLosesNothing) {
  auto server = StartServer({"-p", "-i", "0"});
  Subscribe(*server, "b1").reset();
  StartBusyScript(1500);
  auto publisher = WsClient::Connect(server->port(), "/send/news");
  ASSERT_NE(publisher, nullptr);
  const std::vector<std::string> texts = Numbered("busy", 1, 5);
  for (const auto& text : texts) ASSERT_TRUE(publisher->SendText(text));
  busy_.join();

  auto back = Subscribe(*server, "b1");
  for (const auto& text : texts) EXPECT_EQ(back->Receive(20s), text) << server->Log();
  EXPECT_EQ(back->Receive(300ms), std::nullopt);
  EXPECT_EQ(server->Log().find("were not stored"), std::string::npos) << server->Log();
}

TEST_F(RedisFaultsTest, ABusyRedisDelaysTheLiveClusterButLosesNothing) {
  auto server = StartServer({"-i", "0"});
  ASSERT_TRUE(server->WaitForLog("cluster: connected to Redis"));
  auto [subscriber, publisher] = ConnectWarmLivePair(*server);
  ASSERT_TRUE(subscriber && publisher);
  StartBusyScript(1500);
  const std::vector<std::string> texts = Numbered("live", 1, 5);
  for (const auto& text : texts) ASSERT_TRUE(publisher->SendText(text));
  busy_.join();
  for (const auto& text : texts) EXPECT_EQ(subscriber->Receive(20s), text) << server->Log();
  EXPECT_EQ(subscriber->Receive(300ms), std::nullopt);
}

// While Redis answers BUSY, messages that keep coming wait for the refused
// batch's retry (backing off from 50 ms) instead of each sending the outbox
// again at once.
TEST_F(RedisFaultsTest, ABusyRedisIsAskedAgainWithBackoffNotAtEveryMessage) {
  auto server = StartServer({"-i", "0"});
  ASSERT_TRUE(server->WaitForLog("cluster: connected to Redis"));
  auto [subscriber, publisher] = ConnectWarmLivePair(*server);
  ASSERT_TRUE(subscriber && publisher);
  auto busyReplies = [&] {
    std::string stats = Redis({"INFO", "errorstats"});
    const std::string key = "errorstat_BUSY:count=";
    size_t at = stats.find(key);
    return at == std::string::npos ? 0 : std::stoi(stats.substr(at + key.size()));
  };
  StartBusyScript(1500);
  const int before = busyReplies();
  const std::vector<std::string> texts = Numbered("spread", 1, 300);
  for (const auto& text : texts) {
    ASSERT_TRUE(publisher->SendText(text));
    std::this_thread::sleep_for(3ms);  // spread over the spell
  }
  busy_.join();
  for (const auto& text : texts) EXPECT_EQ(subscriber->Receive(20s), text) << server->Log();
  // About five retries in 1.5 s (50, 100, 200, 400, 800 ms) and the
  // reader's own asking.
  EXPECT_LT(busyReplies() - before, 30);
}

// A publisher reads on while its messages are on their way to Redis, up to
// the outbox's window: a paused Redis holds it there, not one message in,
// and once Redis answers again every message arrives, in order.
TEST_F(RedisFaultsTest, APausedRedisHoldsAPublisherAtTheWindowAndLosesNothing) {
  auto server = StartServer({"-i", "0", "--metricsaddr", "127.0.0.1:0"});
  const uint16_t metrics = server->WaitForMetricsPort();
  ASSERT_NE(metrics, 0) << server->Log();
  ASSERT_TRUE(server->WaitForLog("cluster: connected to Redis"));
  auto [subscriber, publisher] = ConnectWarmLivePair(*server);
  ASSERT_TRUE(subscriber && publisher);
  // Every warm-up message is in once this one came through.
  ASSERT_TRUE(publisher->SendText("mark"));
  for (auto received = subscriber->Receive(10s); received != "mark";
       received = subscriber->Receive(10s)) {
    ASSERT_TRUE(received.has_value());
  }
  const double before = ScrapeMetric(metrics, "quivane_messages_published_total");
  const double window = static_cast<double>(server::ServerOptions{}.streamWindowMessages);

  // Every command waits out the pause (ours too: no UNPAUSE can get in).
  ASSERT_EQ(Redis({"CLIENT", "PAUSE", "4000", "ALL"}), "OK");
  const std::vector<std::string> texts = Numbered("held", 1, 3000);
  for (const auto& text : texts) ASSERT_TRUE(publisher->SendText(text));
  // The window's messages and the one that found it full were read; one
  // more when the mark's acknowledgement came in after the mark itself had
  // been read back (it then left the outbox during the pause). A publisher
  // served away from the dispatcher's thread hands a turn's messages over
  // together, so the turn in which the window filled may have read up to
  // a turn more; none is taken in beyond the window.
  EXPECT_TRUE(PollUntil(
      [&] {
        return ScrapeMetric(metrics, "quivane_messages_published_total") >= before + window + 1;
      },
      4s, 5ms));
  const double turn = static_cast<double>(server::ServerOptions{}.publisherTurnMessages);
  EXPECT_LE(ScrapeMetric(metrics, "quivane_messages_published_total"), before + window + 2 + turn);

  for (const auto& text : texts) {
    auto received = subscriber->Receive(20s);
    ASSERT_EQ(received, text) << server->Log();
  }
  EXPECT_EQ(subscriber->Receive(300ms), std::nullopt);
}

// On SIGTERM what publishers handed over reaches the stream before the
// server ends; what Redis does not take within the drain limit is counted
// in the log.
TEST_F(RedisFaultsTest, SigtermSendsWhatPublishersHandedOverOrCountsWhatItCouldNot) {
  const std::string stream = std::string(kPrefix) + ":stream";
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "answering");
    auto server = StartServer({"-i", "0"});
    ASSERT_TRUE(server->WaitForLog("cluster: connected to Redis"));
    const int before = std::stoi(Redis({"XLEN", stream}));
    if (paused) {
      ASSERT_EQ(Redis({"CLIENT", "PAUSE", "8000", "ALL"}), "OK");
    }
    auto publisher = WsClient::Connect(server->port(), "/send/news");
    ASSERT_NE(publisher, nullptr);
    constexpr int kMessages = 300;
    for (const auto& text : Numbered("last", 1, kMessages)) ASSERT_TRUE(publisher->SendText(text));
    // The echo of the close comes once the server has read every message.
    publisher->Close(1000);
    const auto signalled = Clock::now();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitForExit(), 0) << server->Log();
    EXPECT_LT(Clock::now() - signalled, 5s) << server->Log();
    if (paused) {
      EXPECT_NE(server->Log().find(std::to_string(kMessages) +
                                   " message(s) taken from publishers were not published"),
                std::string::npos)
          << server->Log();
    } else {
      EXPECT_EQ(std::stoi(Redis({"XLEN", stream})), before + kMessages) << server->Log();
    }
  }
}

// Batches on their way meet spells of BUSY that begin and end among them: a
// refused batch goes again whole, before anything after it, so nothing is
// reordered or lost.
TEST_F(RedisFaultsTest, AFlatOutPublisherKeepsItsOrderThroughBusySpells) {
  auto server = StartServer({"-i", "0"});
  ASSERT_TRUE(server->WaitForLog("cluster: connected to Redis"));
  auto [subscriber, publisher] = ConnectWarmLivePair(*server);
  ASSERT_TRUE(subscriber && publisher);
  const std::vector<std::string> texts = Numbered("flat", 1, 6000);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (!publisher->SendText(texts[i])) break;
      // Spread over the spells below rather than all in one burst.
      if (i % 20 == 19) std::this_thread::sleep_for(1ms);
    }
    sent = true;
  });
  for (int spell = 0; spell < 4 && !sent; ++spell) {
    StartBusyScript(150);
    busy_.join();
  }
  sender.join();
  for (const auto& text : texts) {
    auto received = subscriber->Receive(20s);
    ASSERT_EQ(received, text) << server->Log();
  }
  EXPECT_EQ(subscriber->Receive(300ms), std::nullopt);
}

TEST_F(RedisFaultsTest, SigtermWithRedisAwayCountsWhatWasNotStoredAndKeepsTheDrainLimit) {
  auto server = StartServer({"-p", "-i", "0", "--metricsaddr", "127.0.0.1:0"});
  const uint16_t metrics = server->WaitForMetricsPort();
  ASSERT_NE(metrics, 0) << server->Log();
  Subscribe(*server, "t1").reset();
  redis_->Stop();
  auto publisher = WsClient::Connect(server->port(), "/send/news");
  ASSERT_NE(publisher, nullptr);
  constexpr int kMessages = 7;
  for (const auto& text : Numbered("away", 1, kMessages)) ASSERT_TRUE(publisher->SendText(text));
  PollUntil([&] { return ScrapeMetric(metrics, "quivane_messages_published_total") >= kMessages; },
            20s, 20ms);
  ASSERT_TRUE(server->WaitForLog("cluster: lost the store connection")) << server->Log();

  const auto signalled = Clock::now();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitForExit(), 0) << server->Log();
  // The drain limit (3 s) and the start and end of a process; not twice the limit.
  EXPECT_LT(Clock::now() - signalled, 5s) << server->Log();
  EXPECT_NE(server->Log().find(std::to_string(kMessages) + " message(s) were not stored"),
            std::string::npos)
      << server->Log();
}

// Redis closes a connection that sends a value over its proto-max-bulk-len.
// A limit lowered while the server runs is learnt from the cut: that message
// goes (logged), the others flow, and the next one that large is refused at
// its publisher with 1009 before it reaches Redis.
TEST_F(RedisFaultsTest, AMessageLargerThanRedisTakesNeverBlocksTheOthers) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* dropped;
  };
  const Case cases[] = {
      {"persistent",
       {"-p", "-i", "0"},
       "was not stored: its 2097152 bytes are more than Redis takes"},
      {"live", {"-i", "0"}, "was not published: its 2097152 bytes are more than Redis takes"},
  };
  const std::string big(2 << 20, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Redis({"CONFIG", "SET", "proto-max-bulk-len", "512mb"}), "OK");
    auto server = StartServer(c.flags);
    const bool persistent = c.flags.front() == "-p";
    std::unique_ptr<WsClient> subscriber;
    if (persistent) {
      subscriber = Subscribe(*server, std::string("l-") + c.name);
    } else {
      ASSERT_TRUE(server->WaitForLog("cluster: connected to Redis"));
      subscriber = WsClient::Connect(server->port(), "/receive/news");
    }
    ASSERT_NE(subscriber, nullptr);
    auto publisher = WsClient::Connect(server->port(), "/send/news");
    ASSERT_NE(publisher, nullptr);
    if (!persistent) {
      for (int i = 0; i < 100 && !subscriber->Receive(50ms); ++i)
        ASSERT_TRUE(publisher->SendText("warm"));
      while (subscriber->Receive(200ms)) {
      }
    }
    ASSERT_EQ(Redis({"CONFIG", "SET", "proto-max-bulk-len", "1mb"}), "OK");
    ASSERT_TRUE(publisher->SendText(big));
    ASSERT_TRUE(publisher->SendText("after 1"));
    EXPECT_EQ(subscriber->Receive(20s), "after 1") << server->Log();
    EXPECT_TRUE(server->WaitForLog(c.dropped, 10s)) << server->Log();

    // Now known: refused at the publisher, Redis never sees it.
    auto second = WsClient::Connect(server->port(), "/send/news");
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->SendText(big));
    EXPECT_EQ(CloseCodeOf(*second), std::optional<uint16_t>(1009));
    EXPECT_TRUE(
        server->WaitForLog("message of 2097152 bytes exceeds the limit of 1048576 bytes", 10s))
        << server->Log();
    ASSERT_TRUE(publisher->SendText("after 2"));
    EXPECT_EQ(subscriber->Receive(20s), "after 2") << server->Log();
    EXPECT_EQ(subscriber->Receive(300ms), std::nullopt);
    // One cut, one reconnection: no storm of them.
    EXPECT_LE(Count(server->Log(), "cluster: lost the"), 2) << server->Log();
  }
}

// While Redis is away every /healthz answers "down" at once, and nothing is
// left queued to be sent when it comes back.
TEST_F(RedisFaultsTest, HealthChecksDuringAnOutageLeaveNoPingsBehind) {
  auto server = StartServer({"-p", "-i", "0", "--metricsaddr", "127.0.0.1:0"});
  const uint16_t metrics = server->WaitForMetricsPort();
  ASSERT_NE(metrics, 0) << server->Log();
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto waitHealthy = [&] {
    return PollUntil([&] { return RawHttpExchange(metrics, healthz).status == 200; }, 30s, 20ms);
  };
  ASSERT_TRUE(waitHealthy());
  redis_->Stop();
  constexpr int kChecks = 20;
  std::atomic<int> down{0};
  std::vector<std::thread> checks;
  for (int i = 0; i < kChecks; ++i) {
    checks.emplace_back([&] {
      if (RawHttpExchange(metrics, healthz).status == 503) ++down;
    });
  }
  for (auto& check : checks) check.join();
  EXPECT_EQ(down.load(), kChecks);

  ASSERT_TRUE(redis_->Start());  // a fresh Redis: its counters start at 0
  ASSERT_TRUE(waitHealthy()) << server->Log();
  // The answered check's PING came after any queued before it.
  const std::string stats = Redis({"INFO", "commandstats"});
  const size_t at = stats.find("cmdstat_ping:calls=");
  ASSERT_NE(at, std::string::npos) << stats;
  const int pings = std::stoi(stats.substr(at + std::string("cmdstat_ping:calls=").size()));
  // The connections' own PINGs at connecting, and a few checks after it.
  EXPECT_LE(pings, 6) << stats;
}

// A renewal of a delivery's lease that Redis answers BUSY is asked again:
// the lease stays with the delivery still writing its run, so a second
// server never sends that run too.
TEST_F(RedisFaultsTest, ABusyRedisAtARenewalDoesNotHandTheRunToAnotherServer) {
  auto a = StartServer({"-p", "-i", "0"});
  auto b = StartServer({"-p", "-i", "0"});
  Subscribe(*a, "r1").reset();
  constexpr int kMessages = 40;
  const std::string padding(256 * 1024, 'x');
  std::vector<std::string> texts;
  for (const auto& number : Numbered("run", 1, kMessages)) texts.push_back(number + " " + padding);
  {
    auto publisher = WsClient::Connect(b->port(), "/send/news");
    ASSERT_NE(publisher, nullptr);
    for (const auto& text : texts) ASSERT_TRUE(publisher->SendText(text));
    WaitForRedis({"LLEN", std::string(kPrefix) + ":queue:r1"}, std::to_string(kMessages));
  }
  // A reads slowly (its run outlasts the 10 s lease); Redis is busy through
  // the run's first renewal, a third of the lease in.
  auto onA = WsClient::Connect(a->port(), "/receive/news?subscriberId=r1", nullptr, 5s, 16 * 1024);
  ASSERT_NE(onA, nullptr);
  std::vector<std::string> fromA;
  auto first = onA->Receive(20s);
  ASSERT_TRUE(first);
  fromA.push_back(*first);
  StartBusyScript(4000);
  std::unique_ptr<WsClient> onB;
  std::vector<std::string> fromB;
  while (fromA.size() + fromB.size() < kMessages + 5) {
    auto text = onA->Receive(fromA.size() < kMessages ? 5s : 300ms);
    if (text) fromA.push_back(*text);
    if (!onB && fromA.size() >= 10) {
      // The same id on B, once Redis is free again, asking for the lease.
      busy_.join();
      onB = WsClient::Connect(b->port(), "/receive/news?subscriberId=r1");
      ASSERT_NE(onB, nullptr);
    }
    while (onB) {
      auto other = onB->Receive(10ms);
      if (!other) break;
      fromB.push_back(*other);
    }
    if (!text) break;
    std::this_thread::sleep_for(500ms);  // the slow reader's pace
  }
  ASSERT_NE(onB, nullptr);
  while (auto other = onB->Receive(500ms)) fromB.push_back(*other);
  EXPECT_EQ(fromA.size(), static_cast<size_t>(kMessages)) << a->Log();
  EXPECT_TRUE(fromB.empty()) << fromB.size() << " sent twice by B\n" << a->Log();
}

// Ids are chosen by clients, so a type may have very many. Storing for them
// never holds Redis long enough for another client to be answered BUSY, and
// every id still gets each message once and in order, also when the
// server's connections are cut in mid fan-out.
TEST_F(RedisFaultsTest, ManySubscribedIdsNeverHoldRedisAndEachGetsEveryMessageOnce) {
  auto server = StartServer({"-p", "-i", "0"});
  auto watcher = Subscribe(*server, "watcher", "all");
  constexpr int kIds = 20000;
  std::vector<std::string> add{"SADD", std::string(kPrefix) + ":subs:all"};
  for (int i = 0; i < kIds; ++i) add.push_back("id" + std::to_string(i));
  ASSERT_EQ(Redis(add), std::to_string(kIds));

  std::atomic<bool> storing{true};
  std::atomic<int> busyReplies{0};
  std::thread pinger([&] {
    while (storing) {
      if (Redis({"PING"}).rfind("(error) BUSY", 0) == 0) ++busyReplies;
      std::this_thread::sleep_for(5ms);
    }
  });
  constexpr int kMessages = 64;
  const std::vector<std::string> texts = Numbered("many", 1, kMessages);
  auto publisher = WsClient::Connect(server->port(), "/send/news");
  ASSERT_NE(publisher, nullptr);
  for (const auto& text : texts) ASSERT_TRUE(publisher->SendText(text));
  std::vector<std::string> received;
  if (auto first = watcher->Receive(60s)) received.push_back(*first);
  // A reconnection while the ids are being appended to.
  Redis({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  while (received.size() < texts.size()) {
    auto text = watcher->Receive(60s);
    if (!text) break;
    received.push_back(*text);
  }
  EXPECT_EQ(received, texts) << server->Log();
  EXPECT_EQ(watcher->Receive(300ms), std::nullopt);

  // Every id's list holds kMessages numbers, strictly rising; looked at a
  // hundred ids per script, so the look itself stays far below the BUSY
  // threshold even on a loaded machine.
  const std::string badLists =
      "local bad = 0 "
      "for i = tonumber(ARGV[2]), tonumber(ARGV[3]) - 1 do "
      "  local l = redis.call('LRANGE', ARGV[1] .. i, 0, -1) "
      "  local ok = #l == tonumber(ARGV[4]) "
      "  for j = 2, #l do if tonumber(l[j]) <= tonumber(l[j - 1]) then ok = false end end "
      "  if not ok then bad = bad + 1 end "
      "end return bad";
  auto badIds = [&] {
    int bad = 0;
    for (int from = 0; from < kIds; from += 100) {
      bad += std::stoi(
          Redis({"EVAL", badLists, "0", std::string(kPrefix) + ":queue:id", std::to_string(from),
                 std::to_string(from + 100), std::to_string(kMessages)}));
    }
    return bad;
  };
  EXPECT_TRUE(PollUntil([&] { return badIds() == 0; }, 60s, 50ms)) << badIds();
  storing = false;
  pinger.join();
  EXPECT_EQ(busyReplies.load(), 0);
}

// With --forgetafter, an id away for that long with nothing waiting is
// unsubscribed, in either store: what is published then does not wait for
// it. An id whose messages still live, and one that stays connected, keep
// everything.
TEST_F(RedisFaultsTest, IdsAwayPastTheForgetLimitWithNothingWaitingAreUnsubscribed) {
  for (const bool inRedis : {false, true}) {
    SCOPED_TRACE(inRedis ? "redis" : "leveldb");
    // Messages live long enough that a loaded machine's slowness never lets
    // pending's n1 expire before the test has looked: only the absence of
    // ids is on the clock here, and it is waited for on the log.
    std::vector<std::string> flags{"-p", "-i", "0", "-t", "60", "--forgetafter", "1s"};
    std::unique_ptr<ServerProcess> server;
    if (inRedis) {
      ASSERT_EQ(Redis({"FLUSHALL"}), "OK");
      server = StartServer(flags);
    } else {
      server = std::make_unique<ServerProcess>(flags);
      ASSERT_TRUE(server->WaitUntilListening()) << server->Log();
    }
    auto connect = [&](const std::string& path) {
      auto client = WsClient::Connect(server->port(), path);
      EXPECT_NE(client, nullptr);
      return client;
    };
    // A message received shows its id subscribed.
    auto warm = [](WsClient& publisher, WsClient& subscriber) {
      for (int i = 0; i < 100; ++i) {
        if (!publisher.SendText("warm")) return false;
        if (subscriber.Receive(200ms)) return true;
      }
      return false;
    };
    {
      // "gone" has two types.
      auto goneMore = connect("/receive/more?subscriberId=gone");
      auto toMore = connect("/send/more");
      ASSERT_TRUE(warm(*toMore, *goneMore)) << server->Log();
      while (goneMore->Receive(300ms)) {
      }
    }
    auto stays = connect("/receive/all?subscriberId=stays");
    auto gone = connect("/receive/other?subscriberId=gone");
    auto pending = connect("/receive/news?subscriberId=pending");
    auto toOther = connect("/send/other");
    auto toNews = connect("/send/news");
    ASSERT_TRUE(warm(*toOther, *gone)) << server->Log();
    ASSERT_TRUE(warm(*toNews, *pending)) << server->Log();
    ASSERT_TRUE(warm(*toNews, *stays)) << server->Log();
    for (WsClient* client : {stays.get(), gone.get(), pending.get()}) {
      while (client->Receive(300ms)) {
      }
    }
    gone.reset();
    pending.reset();
    ASSERT_TRUE(toNews->SendText("n1"));  // waits for pending, alive for 60 s

    ASSERT_TRUE(
        server->WaitForLog("2 subscription(s) of ids with no connection for 1s and no message "
                           "waiting were removed",
                           30s))
        << server->Log();
    // A warm-up message that outlasted the drains above may still come
    // first on a loaded machine.
    auto next = [](WsClient& client, std::chrono::milliseconds timeout) {
      auto message = client.Receive(timeout);
      while (message == "warm") message = client.Receive(timeout);
      return message;
    };
    // Once it has them all, o1 and n2 are stored. (Two publishers' messages
    // have no order between them, their connections perhaps on two
    // threads: n2 goes once o1 is through.)
    ASSERT_TRUE(toOther->SendText("o1"));
    for (const char* text : {"n1", "o1"}) EXPECT_EQ(next(*stays, 10s), text) << server->Log();
    ASSERT_TRUE(toNews->SendText("n2"));
    EXPECT_EQ(next(*stays, 10s), "n2") << server->Log();
    pending = connect("/receive/news?subscriberId=pending");
    EXPECT_EQ(next(*pending, 10s), "n1") << server->Log();
    EXPECT_EQ(next(*pending, 10s), "n2") << server->Log();
    gone = connect("/receive/other?subscriberId=gone");
    EXPECT_EQ(gone->Receive(500ms), std::nullopt) << server->Log();
  }
}

// Redis restarted from an older snapshot holds the stream as it was then:
// what it held already went out, and what came after the snapshot is gone.
// The servers read on from its end (logging a loss they cannot count) and
// never send its old entries again, even those from before they started.
TEST_F(RedisFaultsTest, AStreamRestoredFromAnOlderSnapshotIsReadOnAfterWhatItDelivered) {
  {
    // Entries no later server has seen.
    auto early = StartServer({"-i", "0"});
    ASSERT_TRUE(early->WaitForLog("cluster: connected to Redis"));
    auto publisher = WsClient::Connect(early->port(), "/send/news");
    ASSERT_NE(publisher, nullptr);
    for (const auto& text : Numbered("before", 1, 3)) ASSERT_TRUE(publisher->SendText(text));
    WaitForRedis({"XLEN", std::string(kPrefix) + ":stream"}, "3");
  }
  auto server = StartServer({"-i", "0"});
  ASSERT_TRUE(server->WaitForLog("cluster: connected to Redis"));
  auto [subscriber, publisher] = ConnectWarmLivePair(*server);
  ASSERT_TRUE(subscriber && publisher);
  ASSERT_EQ(Redis({"SAVE"}), "OK");
  const std::filesystem::path dump = std::filesystem::path(redis_->dir()) / "dump.rdb";
  const std::filesystem::path older = std::filesystem::path(redis_->dir()) / "older.rdb";
  std::filesystem::copy_file(dump, older);
  for (const auto& text : Numbered("after", 1, 3)) ASSERT_TRUE(publisher->SendText(text));
  for (const auto& text : Numbered("after", 1, 3)) EXPECT_EQ(subscriber->Receive(10s), text);

  redis_->Stop();
  std::filesystem::copy_file(older, dump, std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(redis_->Start());
  // What it read after the snapshot is counted; it reads on after the last
  // entry it delivered that the stream holds (its end, here).
  ASSERT_TRUE(server->WaitForLog("3 entr(ies) this server had read are not in it any more", 30s))
      << server->Log();
  ASSERT_TRUE(publisher->SendText("later"));
  EXPECT_EQ(subscriber->Receive(20s), "later") << server->Log();
  EXPECT_EQ(subscriber->Receive(300ms), std::nullopt);
}

// SIGTERM while a run is being written, and Redis busy as it ends: the
// acknowledgement of what reached the subscriber is asked again until Redis
// takes it, within the drain limit, so only what was not written waits for
// the id's next connection.
TEST_F(RedisFaultsTest, ARunWrittenAtShutdownIsAcknowledgedThoughRedisIsBusy) {
  auto server = StartServer({"-p", "-i", "0"});
  Subscribe(*server, "s1").reset();
  constexpr int kMessages = 40;
  const std::string padding(256 * 1024, 'x');
  {
    auto publisher = WsClient::Connect(server->port(), "/send/news");
    ASSERT_NE(publisher, nullptr);
    for (const auto& number : Numbered("run", 1, kMessages)) {
      ASSERT_TRUE(publisher->SendText(number + " " + padding));
    }
    WaitForRedis({"LLEN", std::string(kPrefix) + ":queue:s1"}, std::to_string(kMessages));
  }
  // A slow reader: the run is still being written when the server is told
  // to stop.
  auto subscriber =
      WsClient::Connect(server->port(), "/receive/news?subscriberId=s1", nullptr, 5s, 16 * 1024);
  ASSERT_NE(subscriber, nullptr);
  int received = 0;
  for (; received < 3; ++received) ASSERT_TRUE(subscriber->Receive(20s));
  StartBusyScript(1500);
  server->Signal(SIGTERM);
  while (subscriber->Receive(10s)) ++received;
  busy_.join();
  EXPECT_EQ(server->WaitForExit(), 0) << server->Log();
  ASSERT_LT(received, kMessages);
  EXPECT_EQ(Redis({"LLEN", std::string(kPrefix) + ":queue:s1"}),
            std::to_string(kMessages - received))
      << server->Log();
}

// Two clusters on one Redis whose prefixes could spell one key ("a" with the
// id "x:subs:news", "a:queue:x" with the type "news") keep to their own.
TEST_F(RedisFaultsTest, ClustersWhosePrefixesOverlapShareNoKey) {
  ServerProcess a({"-p", "-i", "0", "--redis", redis_->url(), "--redisprefix", "a"});
  ServerProcess b({"-p", "-i", "0", "--redis", redis_->url(), "--redisprefix", "a:queue:x"});
  ASSERT_TRUE(a.WaitUntilListening()) << a.Log();
  ASSERT_TRUE(b.WaitUntilListening()) << b.Log();
  struct Side {
    ServerProcess& server;
    std::string id;
    std::unique_ptr<WsClient> subscriber;
    std::unique_ptr<WsClient> publisher;
  };
  Side sides[] = {{a, "x:subs:news", nullptr, nullptr}, {b, "y", nullptr, nullptr}};
  for (Side& side : sides) {
    side.subscriber =
        WsClient::Connect(side.server.port(), "/receive/news?subscriberId=" + side.id);
    side.publisher = WsClient::Connect(side.server.port(), "/send/news");
    ASSERT_NE(side.subscriber, nullptr);
    ASSERT_NE(side.publisher, nullptr);
  }
  // Each side's messages reach its own subscriber, and only those.
  for (Side& side : sides) {
    std::optional<std::string> got;
    for (int i = 0; i < 50 && !got; ++i) {
      ASSERT_TRUE(side.publisher->SendText("from " + side.id));
      got = side.subscriber->Receive(200ms);
    }
    EXPECT_EQ(got, "from " + side.id) << side.server.Log();
  }
  for (Side& side : sides) {
    while (auto text = side.subscriber->Receive(300ms)) EXPECT_EQ(*text, "from " + side.id);
    EXPECT_EQ(side.server.Log().find("were not stored"), std::string::npos) << side.server.Log();
  }
}

}  // namespace
}  // namespace quivane::testing
