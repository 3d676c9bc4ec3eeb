// Persistent mode in the real binary: a store held by another process ends
// the start with the reason, and what a process stored is there for the next
// process (a real restart, with a kill).
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quivane::testing
