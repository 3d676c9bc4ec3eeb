// Persistent mode on a store that fails, through the real binary: a disk
// that fills up (a tmpfs of its own), and a damaged LevelDB log at start.
// Nothing is lost in silence: what the store holds keeps reaching the ids,
// publishers wait while the disk is full, everything flows again once space
// returns, and what cannot be had back is counted in the log.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/pattern.h"
#include "support/poll.h"
#include "support/probes.h"
#include "support/server_process.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quivane::testing::store_faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

HttpAnswer Healthz(uint16_t metricsPort) {
  return RawHttpExchange(metricsPort,
                         "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

HttpAnswer WaitForHealth(uint16_t metricsPort, int status) {
  HttpAnswer answer;
  PollUntil(
      [&] {
        answer = Healthz(metricsPort);
        return answer.status == status;
      },
      30s, 20ms);
  return answer;
}

// What `subscriber` receives, probes left out, up to and including `last`
// (or until nothing comes for a while).
std::vector<std::string> ReceiveThrough(WsClient& subscriber, const std::string& last,
                                        std::chrono::milliseconds quiet = 15s) {
  std::vector<std::string> received;
  while (auto message = subscriber.Receive(quiet)) {
    if (*message == "probe") continue;
    received.push_back(*message);
    if (*message == last) break;
  }
  return received;
}

std::vector<std::string> Numbered(const std::string& stem, int from, int to) {
  std::vector<std::string> texts;
  for (int i = from; i < to; ++i) texts.push_back(stem + " " + std::to_string(i));
  return texts;
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void Publish(uint16_t port, const std::vector<std::string>& messages) {
  auto publisher = WsClient::Connect(port, "/send/news");
  ASSERT_NE(publisher, nullptr);
  for (const std::string& message : messages) ASSERT_TRUE(publisher->SendText(message));
  CloseAndDrain(*publisher);  // the close's echo: every message was read
}

TEST(StoreFaultsTest, AFullDiskHoldsPublishersKeepsDeliveringAndFlowsAgainOnceSpaceReturns) {
  SmallFileSystem disk(32 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skipReason();
  const std::vector<std::string> flags{"-p", "-i", "0", "--metricsaddr", "127.0.0.1:0"};
  auto server = std::make_unique<ServerProcess>(flags, disk.path());
  ASSERT_TRUE(server->WaitUntilListening()) << server->Log();
  const uint16_t metricsPort = server->WaitForMetricsPort();
  ASSERT_NE(metricsPort, 0) << server->Log();

  auto live = WsClient::Connect(server->port(), "/receive/news?subscriberId=live");
  auto away = WsClient::Connect(server->port(), "/receive/news?subscriberId=away");
  auto publisher = WsClient::Connect(server->port(), "/send/news");
  ASSERT_TRUE(live && away && publisher);
  WaitUntilSubscribed(*publisher, *live);
  WaitUntilSubscribed(*publisher, *away);
  CloseAndDrain(*away);
  const std::vector<std::string> before = Numbered("before", 0, 100);
  for (const std::string& message : before) ASSERT_TRUE(publisher->SendText(message));
  ASSERT_EQ(ReceiveThrough(*live, "before 99"), before);

  disk.Fill();
  // The store fails from its next page on: published meanwhile, each message
  // is held until it is stored, past the waiting limit too.
  std::vector<std::string> held;
  while (server->Log().find("No space left on device") == std::string::npos &&
         held.size() < 20000) {
    held.push_back("held " + std::to_string(held.size()));
    ASSERT_TRUE(publisher->SendText(held.back()));
  }
  ASSERT_NE(server->Log().find("store: "), std::string::npos) << server->Log();
  for (int i = 0; i < 1500; ++i) {
    held.push_back("held " + std::to_string(held.size()));
    ASSERT_TRUE(publisher->SendText(held.back()));
  }
  HttpAnswer health = WaitForHealth(metricsPort, 503);
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find("store: "), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("No space left on device"), std::string::npos) << health.body;
  EXPECT_GT(ScrapeMetric(metricsPort, "quivane_store_failed_writes_total"), 0);

  // What was stored before the disk filled reaches an id that connects now;
  // new ids are subscribed as long as the store's last page takes their
  // records, and then told why they are not (yet).
  away = WsClient::Connect(server->port(), "/receive/news?subscriberId=away");
  ASSERT_NE(away, nullptr) << server->Log();
  std::vector<std::string> awayGot = ReceiveThrough(*away, "before 99");
  ASSERT_EQ(awayGot, before);
  static const Pattern kRefused(
      R"(error susbcribing '(newcomer-\d+)' for messageType 'news': .*No space left on device)");
  std::vector<std::unique_ptr<WsClient>> newcomers;
  std::vector<std::string> refused;
  while (!kRefused.SearchIn(server->Log(), &refused) && newcomers.size() < 500) {
    newcomers.push_back(WsClient::Connect(
        server->port(), "/receive/news?subscriberId=newcomer-" + std::to_string(newcomers.size())));
    ASSERT_NE(newcomers.back(), nullptr) << server->Log();
  }
  ASSERT_EQ(refused.size(), 2u) << server->Log();
  WsClient& newcomer = *newcomers[std::stoul(refused[1].substr(std::string("newcomer-").size()))];

  disk.Free();
  EXPECT_TRUE(server->WaitForLog("store: writes succeed again")) << server->Log();
  EXPECT_EQ(WaitForHealth(metricsPort, 200).status, 200);
  EXPECT_TRUE(
      server->WaitForLog("subscriber '" + refused[1] + "' is subscribed to messageType 'news' now"))
      << server->Log();
  CloseAndDrain(*publisher);
  const std::vector<std::string> after = Numbered("after", 0, 10);
  Publish(server->port(), after);

  // Every message once, in publishing order.
  EXPECT_EQ(ReceiveThrough(*live, "after 9"), Joined(held, after));
  EXPECT_EQ(ReceiveThrough(*away, "after 9"), Joined(held, after));
  std::vector<std::string> newcomerGot = ReceiveThrough(newcomer, "after 9");
  ASSERT_GE(newcomerGot.size(), after.size());
  EXPECT_EQ(std::vector<std::string>(newcomerGot.end() - static_cast<ptrdiff_t>(after.size()),
                                     newcomerGot.end()),
            after);
  EXPECT_EQ(std::set<std::string>(newcomerGot.begin(), newcomerGot.end()).size(),
            newcomerGot.size());

  // A later start finds every message stored after the episode: a write
  // that failed left nothing in the store's log that would spoil the
  // writes after it.
  CloseAndDrain(*away);
  const std::vector<std::string> late = Numbered("late", 0, 300);
  Publish(server->port(), late);
  EXPECT_EQ(ReceiveThrough(*live, "late 299"), late);
  server.reset();  // SIGKILL
  server = std::make_unique<ServerProcess>(flags, disk.path());
  ASSERT_TRUE(server->WaitUntilListening()) << server->Log();
  away = WsClient::Connect(server->port(), "/receive/news?subscriberId=away");
  ASSERT_NE(away, nullptr);
  EXPECT_EQ(ReceiveThrough(*away, "late 299"), late) << server->Log();
}

// The biggest LevelDB log file of one of the two stores under `home`.
fs::path LogFileOf(const fs::path& home, const std::string& store) {
  fs::path biggest;
  for (const auto& entry : fs::directory_iterator(home / "Quivane" / store)) {
    if (entry.path().extension() != ".log") continue;
    if (biggest.empty() || entry.file_size() > fs::file_size(biggest)) biggest = entry.path();
  }
  return biggest;
}

TEST(StoreFaultsTest, ADamagedLogAtStartIsCountedAndDeliveryGoesOnPastWhatWasLost) {
  constexpr int kMessages = 3000;
  for (const std::string store : {"msg.db", "subs.db"}) {
    SCOPED_TRACE(store);
    TempDir home("quivane-home");
    {
      ServerProcess server({"-p", "-i", "0"}, home.path());
      ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
      auto subscriber = WsClient::Connect(server.port(), "/receive/news?subscriberId=away");
      auto publisher = WsClient::Connect(server.port(), "/send/news");
      ASSERT_TRUE(subscriber && publisher);
      WaitUntilSubscribed(*publisher, *subscriber);
      CloseAndDrain(*subscriber);
      CloseAndDrain(*publisher);
      Publish(server.port(), Numbered("m", 0, kMessages));
      server.Signal(SIGTERM);  // every message is stored, still in the log
      ASSERT_EQ(server.WaitForExit(), 0) << server.Log();
    }
    // Garbage in the middle of the log: LevelDB drops what it cannot read.
    const fs::path log = LogFileOf(home.path(), store);
    ASSERT_FALSE(log.empty());
    {
      std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(fs::file_size(log) / 2));
      const std::string garbage(64, '\xa5');
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }

    ServerProcess server({"-p", "-i", "0"}, home.path());
    ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
    auto back = WsClient::Connect(server.port(), "/receive/news?subscriberId=away");
    ASSERT_NE(back, nullptr);
    const std::string last = "m " + std::to_string(kMessages - 1);
    std::vector<std::string> received = ReceiveThrough(*back, last);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), last) << server.Log();
    // In order, each once; some are gone.
    size_t next = 0;
    for (const std::string& message : received) {
      const size_t number = std::stoul(message.substr(2));
      EXPECT_GE(number, next) << message;
      next = number + 1;
    }
    const size_t lost = kMessages - received.size();
    EXPECT_GT(lost, 0u);
    static const Pattern kCounted(
        R"(store: the store \S+/(msg|subs)\.db was damaged \(at start\): LevelDB dropped \d+ byte\(s\) of its log \(.+\); (\d+) message\(s\) waiting for (\d+) subscriber id\(s\) are lost)");
    std::vector<std::string> match;
    ASSERT_TRUE(kCounted.SearchIn(server.Log(), &match)) << server.Log();
    EXPECT_EQ(match[1] + ".db", store);
    EXPECT_EQ(std::stoul(match[2]), lost) << server.Log();
    EXPECT_EQ(match[3], "1");
  }
}

// A message the store can never take (two copies of it are more than its
// whole file system) is dropped and counted; the others flow.
TEST(StoreFaultsTest, AMessageTheStoreCanNeverTakeIsDroppedAndCountedWhileTheOthersFlow) {
  SmallFileSystem disk(8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skipReason();
  ServerProcess server({"-p", "-i", "0", "--metricsaddr", "127.0.0.1:0"}, disk.path());
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  const uint16_t metricsPort = server.WaitForMetricsPort();
  ASSERT_NE(metricsPort, 0) << server.Log();
  auto live = WsClient::Connect(server.port(), "/receive/news?subscriberId=live");
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_TRUE(live && publisher);
  WaitUntilSubscribed(*publisher, *live);
  ASSERT_TRUE(publisher->SendText(std::string(5 << 20, 'b')));
  const std::vector<std::string> small = Numbered("small", 0, 10);
  for (const std::string& message : small) ASSERT_TRUE(publisher->SendText(message));
  EXPECT_EQ(ReceiveThrough(*live, "small 9"), small) << server.Log();
  EXPECT_TRUE(server.WaitForLog(
      "store: 1 message(s) were not stored: each is larger than half of the store's file system"))
      << server.Log();
  EXPECT_EQ(ScrapeMetric(metricsPort, "quivane_store_write_errors_total"), 1);
  // Dropped before its write, it never filled the disk.
  EXPECT_EQ(server.Log().find("store: a write to the store failed"), std::string::npos)
      << server.Log();
}

}  // namespace
}  // namespace quivane::testing::store_faults
