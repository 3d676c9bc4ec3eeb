// Persistent mode in the real binary: a store held by another process ends
// the start with the reason, and what a process stored is there for the next
// process (a real restart, with a kill).
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>

#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

// Publishes probes until `subscriber` receives one: its id's subscription is
// on disk by then (it is written after the upgrade, so a first probe may
// reach nobody). Probes sent while one was on its way wait for the id.
void WaitUntilSubscribed(WsClient& publisher, WsClient& subscriber) {
  std::optional<std::string> probe;
  for (int attempt = 0; attempt < 50 && !probe; ++attempt) {
    ASSERT_TRUE(publisher.SendText("probe"));
    probe = subscriber.Receive(200ms);
  }
  ASSERT_EQ(probe, "probe");
}

// The next message that is not a probe.
std::optional<std::string> ReceiveSkippingProbes(WsClient& subscriber) {
  std::optional<std::string> next = subscriber.Receive(10s);
  while (next == "probe") next = subscriber.Receive(10s);
  return next;
}

TEST(PersistentProcessTest, AStoreHeldByAnotherProcessEndsTheStartWithTheReason) {
  ServerProcess first({"-p"});
  ASSERT_TRUE(first.WaitUntilListening()) << first.Log();
  ServerProcess second({"-p"}, first.home());
  EXPECT_EQ(second.WaitForExit(), 1);
  EXPECT_NE(second.Log().find("Starting server at 0.0.0.0:"), std::string::npos) << second.Log();
  EXPECT_NE(second.Log().find("error opening message queue: "), std::string::npos) << second.Log();
}

TEST(PersistentProcessTest, WaitingMessagesSurviveAKilledProcess) {
  TempDir home("quivane-home");
  {
    ServerProcess server({"-p", "-i", "0"}, home.path());
    ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
    auto subscriber = WsClient::Connect(server.port(), "/receive/news?subscriberId=s1");
    // A second id sees what is stored: once it has a message, so has s1's
    // queue, written by the same store call.
    auto witness = WsClient::Connect(server.port(), "/receive/news?subscriberId=witness");
    auto publisher = WsClient::Connect(server.port(), "/send/news");
    ASSERT_TRUE(subscriber && witness && publisher);
    WaitUntilSubscribed(*publisher, *subscriber);
    WaitUntilSubscribed(*publisher, *witness);
    subscriber->Close(1000);
    while (subscriber->Receive(10s)) {
    }
    ASSERT_TRUE(publisher->SendText("kept 1"));
    ASSERT_TRUE(publisher->SendText("kept 2"));
    std::optional<std::string> seen;
    do {
      seen = witness->Receive(10s);
    } while (seen && seen != "kept 2");
    ASSERT_EQ(seen, "kept 2") << server.Log();
  }  // SIGKILL: no clean-up of any kind

  ServerProcess restarted({"-p", "-i", "0"}, home.path());
  ASSERT_TRUE(restarted.WaitUntilListening()) << restarted.Log();
  auto back = WsClient::Connect(restarted.port(), "/receive/news?subscriberId=s1");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ReceiveSkippingProbes(*back), "kept 1");
  EXPECT_EQ(back->Receive(10s), "kept 2");
}

TEST(PersistentProcessTest, SigtermKeepsTheBacklogForTheNextStart) {
  TempDir home("quivane-home");
  constexpr int kBacklog = 200;
  {
    ServerProcess server({"-p", "-i", "0"}, home.path());
    ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
    auto subscriber = WsClient::Connect(server.port(), "/receive/news?subscriberId=s1");
    auto publisher = WsClient::Connect(server.port(), "/send/news");
    ASSERT_TRUE(subscriber && publisher);
    WaitUntilSubscribed(*publisher, *subscriber);
    subscriber->Close(1000);
    while (subscriber->Receive(10s)) {
    }
    for (int i = 0; i < kBacklog; ++i)
      ASSERT_TRUE(publisher->SendText("kept " + std::to_string(i)));
    publisher->Close(1000);  // every message was taken once the echo arrives
    while (publisher->Receive(10s)) {
    }
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0) << server.Log();
  }

  ServerProcess restarted({"-p", "-i", "0"}, home.path());
  ASSERT_TRUE(restarted.WaitUntilListening()) << restarted.Log();
  auto back = WsClient::Connect(restarted.port(), "/receive/news?subscriberId=s1");
  ASSERT_NE(back, nullptr);
  std::optional<std::string> next = ReceiveSkippingProbes(*back);
  for (int i = 0; i < kBacklog; ++i) {
    ASSERT_EQ(next, "kept " + std::to_string(i));
    if (i + 1 < kBacklog) next = back->Receive(10s);
  }
}

}  // namespace
}  // namespace quivane::testing
