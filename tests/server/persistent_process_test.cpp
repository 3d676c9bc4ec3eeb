// Persistent mode in the real binary: a store held by another process ends
// the start with the reason, and what a process stored is there for the next
// process (a real restart, with a kill).
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>

#include "support/probes.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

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
    CloseAndDrain(*subscriber);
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
    CloseAndDrain(*subscriber);
    for (int i = 0; i < kBacklog; ++i)
      ASSERT_TRUE(publisher->SendText("kept " + std::to_string(i)));
    CloseAndDrain(*publisher);  // every message was taken once the echo arrives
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
