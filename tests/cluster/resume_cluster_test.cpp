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
                                           const std::string& prefix = "quivane",
                                           std::vector<std::string> extra = {}) {
  extra.insert(extra.begin(), {"-i", "0"});
  auto server = StartClusterServer(redis.url(), prefix, std::move(extra));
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
  // The cluster's form: "<epoch>:<ms>-<n>:<count>", a stream entry id and
  // its number.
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

  // A server that joined after the position reads what came between from
  // the stream.
  auto late = StartServer(redis);
  ASSERT_TRUE(publisher->SendText("m11"));
  auto onLate = Resume(*late, "/receive/news?after=" + seen.pos);
  ASSERT_NE(onLate, nullptr);
  ResumeView fromStream;
  fromStream.Take(*onLate, 6);
  EXPECT_EQ(fromStream.texts, Range(6, 11)) << late->Log();
  EXPECT_TRUE(fromStream.notices.empty()) << fromStream.notices.front().dump();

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

// Every server keeps only the newest 3 messages of each type: what a server
// no longer holds, or never held (it started after the position), comes from
// the stream; what the stream let go too is counted, exactly where the
// entries' numbers or the history's counts tell.
TEST_F(ResumeClusterTest, WhatAServersHistoryLacksComesFromTheStreamOrIsCounted) {
  RedisServer redis;
  ASSERT_TRUE(redis.started());
  const std::vector<std::string> small{"--historymessages", "3"};
  auto a = StartServer(redis, "quivane", small);
  auto c = StartServer(redis, "quivane", small);
  auto onA = Resume(*a, "/receive/news");
  auto allOnA = Resume(*a, "/receive/");
  ASSERT_TRUE(onA && allOnA);
  const std::string start = NextFrame(*onA)["pos"];
  const std::string allStart = NextFrame(*allOnA)["pos"];
  allOnA->Abort();
  auto newsWitness = WsClient::Connect(c->port(), "/receive/news");
  auto weatherWitness = WsClient::Connect(c->port(), "/receive/weather");
  auto weather = WsClient::Connect(c->port(), "/send/weather");
  auto news = WsClient::Connect(c->port(), "/send/news");
  ASSERT_TRUE(newsWitness && weatherWitness && weather && news);
  // The stream holds w1..w10, then m1..m20: one order on every server.
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(weather->SendText("w" + std::to_string(i)));
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(weatherWitness->Receive(), "w" + std::to_string(i));
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(news->SendText("m" + std::to_string(i)));
  for (int i = 1; i <= 20; ++i) ASSERT_EQ(newsWitness->Receive(), "m" + std::to_string(i));
  ResumeView seen;
  seen.Take(*onA, 20);
  ASSERT_EQ(seen.texts, Range(1, 20));
  onA->Abort();

  // Every frame, until the server has nothing more for the subscriber.
  struct Frames {
    std::vector<std::string> texts;
    std::vector<json> notices;
    std::vector<std::string> positions;
  };
  auto readAll = [](WsClient& client) {
    Frames frames;
    for (json frame; !(frame = NextFrame(client, 1s)).is_null();) {
      frames.positions.push_back(frame["pos"]);
      if (frame.contains("notice")) {
        frames.notices.push_back(frame);
      } else {
        frames.texts.push_back(frame["text"]);
      }
    }
    return frames;
  };
  std::vector<std::string> everything;
  for (int i = 1; i <= 10; ++i) everything.push_back("w" + std::to_string(i));
  for (const std::string& text : Range(1, 20)) everything.push_back(text);

  // c holds w8..w10 and m18..m20; the rest comes from the stream.
  auto back = Resume(*c, "/receive/news?after=" + start);
  ASSERT_NE(back, nullptr);
  Frames news1 = readAll(*back);
  EXPECT_TRUE(news1.notices.empty()) << json(news1.notices).dump();
  EXPECT_EQ(news1.texts, Range(1, 20));
  ASSERT_EQ(news1.positions.size(), 20u);
  const std::string pos15 = news1.positions[14];
  back = Resume(*c, "/receive/?after=" + allStart);
  ASSERT_NE(back, nullptr);
  Frames all1 = readAll(*back);
  EXPECT_TRUE(all1.notices.empty()) << json(all1.notices).dump();
  EXPECT_EQ(all1.texts, everything);

  // The stream lets go of all but its newest five entries, m16..m20.
  ASSERT_EQ(redis.Command({"XTRIM", "quivane:stream", "MAXLEN", "5"}), "25");
  struct Case {
    std::string what;
    ServerProcess* server;
    std::string target;
    std::vector<int> gaps;  // the notices' counts in order (-1: unknown)
    std::vector<std::string> texts;
  };
  auto check = [&](const Case& e) {
    SCOPED_TRACE(e.what);
    auto client = Resume(*e.server, e.target);
    ASSERT_NE(client, nullptr);
    Frames frames = readAll(*client);
    std::vector<int> gaps;
    for (const json& notice : frames.notices) {
      gaps.push_back(notice["missed"].is_null() ? -1 : notice["missed"].get<int>());
    }
    EXPECT_EQ(gaps, e.gaps) << e.server->Log();
    EXPECT_EQ(frames.texts, e.texts);
  };
  std::vector<std::string> allOnC{"w8", "w9", "w10"};
  for (const std::string& text : Range(16, 20)) allOnC.push_back(text);
  // c counts its type's messages, and every type's by their numbers.
  check({"a type on c", c.get(), "/receive/news?after=" + start, {15}, Range(16, 20)});
  check({"every type on c", c.get(), "/receive/?after=" + allStart, {7, 15}, allOnC});
  check({"within the stream", c.get(), "/receive/news?after=" + pos15, {}, Range(16, 20)});

  // A server that starts now holds none of it: every type is still counted
  // by the numbers; the count of one type's messages the stream let go is
  // known to no one.
  a.reset();
  auto restarted = StartServer(redis, "quivane", small);
  check({"every type, restarted",
         restarted.get(),
         "/receive/?after=" + allStart,
         {25},
         Range(16, 20)});
  check(
      {"a type, restarted", restarted.get(), "/receive/news?after=" + start, {-1}, Range(16, 20)});
  check({"within the stream, restarted",
         restarted.get(),
         "/receive/news?after=" + pos15,
         {},
         Range(16, 20)});
}

// A server takes connections before it has reached Redis: a position that
// comes meanwhile is judged once it has, against the cluster's stream (not
// as another cluster's).
TEST_F(ResumeClusterTest, APositionThatComesWhileTheServerReachesRedisIsTheClusters) {
  RedisServer redis;
  ASSERT_TRUE(redis.started());
  auto a = StartServer(redis);
  auto onA = Resume(*a, "/receive/news");
  auto publisher = WsClient::Connect(a->port(), "/send/news");
  ASSERT_TRUE(onA && publisher);
  const std::string start = NextFrame(*onA)["pos"];
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(publisher->SendText("m" + std::to_string(i)));
  ResumeView seen;
  seen.Take(*onA, 3);
  ASSERT_EQ(seen.texts, Range(1, 3));
  // Redis answers no one for a while: the next server listens, and waits.
  ASSERT_EQ(redis.Command({"CLIENT", "PAUSE", "2000"}), "OK");
  auto b = StartClusterServer(redis.url(), "quivane", {"-i", "0"});
  auto back = Resume(*b, "/receive/news?after=" + start);
  ASSERT_NE(back, nullptr);
  ResumeView rest;
  rest.Take(*back, 3);
  EXPECT_TRUE(rest.notices.empty()) << json(rest.notices).dump();
  EXPECT_EQ(rest.texts, Range(1, 3));
}

}  // namespace
}  // namespace quivane::testing
