// Resuming subscribers in a cluster of real binaries over a real
// redis-server: positions are the cluster's, so a subscriber comes back on
// any server, also after the one it was on was killed; a server that cannot
// tell what it missed says so; a position no server gave out is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/cluster_fixture.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/resume_frames.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kProtocol = "quivane.resume.v1";

std::unique_ptr<ServerProcess> StartServer(const RedisServer& redis,
                                           const std::string& prefix = "quivane") {
  auto server = StartClusterServer(redis.url(), prefix, {"-i", "0"});
  EXPECT_TRUE(server->WaitForLog("cluster: connected to Redis")) << server->Log();
  return server;
}

std::unique_ptr<WsClient> Resume(const ServerProcess& server, const std::string& target,
                                 HttpAnswer* refusal = nullptr) {
  return WsClient::ConnectOffering(server.port(), target, kProtocol, refusal);
}

std::vector<std::string> Range(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

using ResumeClusterTest = ClusterTest;

TEST_F(ResumeClusterTest, ASubscriberResumesOnAnotherServerAfterTheFirstWasKilled) {
  RedisServer redis;
  ASSERT_TRUE(redis.started());
  auto a = StartServer(redis), b = StartServer(redis);
  auto onA = Resume(*a, "/receive/news");
  ASSERT_NE(onA, nullptr);
  json start = NextFrame(*onA);
  ASSERT_EQ(start["notice"], "start");
  const std::string startPos = start["pos"];
  // The cluster's form: "<epoch>:<ms>-<n>", a stream entry id.
  EXPECT_NE(startPos.find('-'), std::string::npos) << startPos;

  auto publisher = WsClient::Connect(b->port(), "/send/news");
  ASSERT_NE(publisher, nullptr);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(publisher->SendText("m" + std::to_string(i)));
  ResumeView seen;
  seen.Take(*onA, 5);
  ASSERT_EQ(seen.texts, Range(1, 5));

  a.reset();  // SIGKILL
  for (int i = 6; i <= 10; ++i) ASSERT_TRUE(publisher->SendText("m" + std::to_string(i)));

  for (const std::string target : {"/receive/news", "/receive/"}) {
    SCOPED_TRACE(target);
    auto onB = Resume(*b, target + "?after=" + seen.pos);
    ASSERT_NE(onB, nullptr);
    ResumeView rest;
    rest.Take(*onB, 5);
    EXPECT_EQ(rest.texts, Range(6, 10));
    EXPECT_TRUE(rest.notices.empty()) << rest.notices.front().dump();
    // The positions are the same on every server: from the start, too.
    auto fromStart = Resume(*b, target + "?after=" + startPos);
    ASSERT_NE(fromStart, nullptr);
    ResumeView all;
    all.Take(*fromStart, 10);
    EXPECT_EQ(all.texts, Range(1, 10));
    EXPECT_TRUE(all.notices.empty());
  }

  // A server that joined after the position cannot tell what came between.
  auto late = StartServer(redis);
  ASSERT_TRUE(publisher->SendText("m11"));
  auto onLate = Resume(*late, "/receive/news?after=" + seen.pos);
  ASSERT_NE(onLate, nullptr);
  json gap = NextFrame(*onLate);
  EXPECT_EQ(gap["notice"], "gap");
  EXPECT_TRUE(gap["missed"].is_null()) << gap.dump();

  // Another cluster (another prefix, so another stream and epoch) does not
  // know the position either.
  auto other = StartServer(redis, "other");
  auto onOther = Resume(*other, "/receive/news?after=" + seen.pos);
  ASSERT_NE(onOther, nullptr);
  json foreign = NextFrame(*onOther);
  EXPECT_EQ(foreign["notice"], "gap");
  EXPECT_TRUE(foreign["missed"].is_null());

  // An entry id far ahead of the stream was never given out.
  const std::string epoch = startPos.substr(0, startPos.find(':'));
  HttpAnswer refusal;
  EXPECT_EQ(Resume(*b, "/receive/news?after=" + epoch + ":9999999999999-0", &refusal), nullptr);
  EXPECT_EQ(refusal.status, 400);
  EXPECT_EQ(refusal.body, "The 'after' query param is a position this server has not reached\n");
  // A single process's form is not one of this cluster's.
  auto singleForm = Resume(*b, "/receive/news?after=" + epoch + ":3:3");
  ASSERT_NE(singleForm, nullptr);
  EXPECT_TRUE(NextFrame(*singleForm)["missed"].is_null());
}

}  // namespace
}  // namespace quivane::testing
