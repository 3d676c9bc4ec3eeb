// Persistent mode in the real binary: a store held by another process ends
// the start with the reason, and what a process stored is there for the next
// process (a real restart, with a kill).
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/server_process.h"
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
  EXPECT_NE(second.Log().find("error opening message queue: "), std::string::npos)
      << second.Log();
}

TEST(PersistentProcessTest, WaitingMessagesSurviveAKilledProcess) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quivane-home-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path home = pattern;
  {
    ServerProcess server({"-p", "-i", "0"}, home);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
    auto subscriber = WsClient::Connect(server.port(), "/receive/news?subscriberId=s1");
    ASSERT_NE(subscriber, nullptr);
    std::this_thread::sleep_for(300ms);  // the subscription is written after the upgrade
    subscriber.reset();
    auto publisher = WsClient::Connect(server.port(), "/send/news");
    ASSERT_TRUE(publisher->SendText("kept 1"));
    ASSERT_TRUE(publisher->SendText("kept 2"));
    publisher->Close(1000);  // both messages were read once the echo arrives
    std::this_thread::sleep_for(300ms);
  }  // SIGKILL: no clean-up of any kind

  ServerProcess restarted({"-p", "-i", "0"}, home);
  ASSERT_TRUE(restarted.WaitUntilListening()) << restarted.Log();
  auto back = WsClient::Connect(restarted.port(), "/receive/news?subscriberId=s1");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Receive(10s), "kept 1");
  EXPECT_EQ(back->Receive(10s), "kept 2");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

TEST(PersistentProcessTest, SigtermKeepsTheBacklogForTheNextStart) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quivane-home-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path home = pattern;
  constexpr int kBacklog = 200;
  {
    ServerProcess server({"-p", "-i", "0"}, home);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
    auto subscriber = WsClient::Connect(server.port(), "/receive/news?subscriberId=s1");
    auto publisher = WsClient::Connect(server.port(), "/send/news");
    ASSERT_TRUE(subscriber && publisher);
    // A delivery proves the subscription is on disk (it is written after the
    // upgrade, so a probe may come too early and reach nobody).
    std::optional<std::string> probe;
    for (int attempt = 0; attempt < 50 && !probe; ++attempt) {
      ASSERT_TRUE(publisher->SendText("probe"));
      probe = subscriber->Receive(200ms);
    }
    ASSERT_EQ(probe, "probe");
    subscriber->Close(1000);
    while (subscriber->Receive(10s)) {
    }
    for (int i = 0; i < kBacklog; ++i) ASSERT_TRUE(publisher->SendText("kept " + std::to_string(i)));
    publisher->Close(1000);  // every message was taken once the echo arrives
    while (publisher->Receive(10s)) {
    }
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0) << server.Log();
  }

  ServerProcess restarted({"-p", "-i", "0"}, home);
  ASSERT_TRUE(restarted.WaitUntilListening()) << restarted.Log();
  auto back = WsClient::Connect(restarted.port(), "/receive/news?subscriberId=s1");
  ASSERT_NE(back, nullptr);
  std::optional<std::string> next = back->Receive(10s);
  while (next == "probe") next = back->Receive(10s);  // probes sent while one was on its way
  for (int i = 0; i < kBacklog; ++i) {
    ASSERT_EQ(next, "kept " + std::to_string(i));
    if (i + 1 < kBacklog) next = back->Receive(10s);
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace quivane::testing
