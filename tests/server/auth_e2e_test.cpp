// The authentication gate in the real binary: a refused publisher or
// subscriber gets the plain-text 401 and no WebSocket, an admitted subscriber
// receives what an admitted publisher sends. The binary runs as a child
// process against an authentication service on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_service.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

// `quivane run -d` with an authentication URL, on four I/O threads (each
// with its share of the exchanges in flight).
class GatedServer : public ServerProcess {
 public:
  explicit GatedServer(const std::string& authUrl)
      : ServerProcess({"-a", authUrl, "--threads", "4"}) {}
};

// Admits exactly the requests whose query carries token=good.
HttpReply AdmitGoodToken(const HttpRequestRecord& request) {
  HttpReply reply;
  reply.status = request.body.find(R"("token":"good")") != std::string::npos ? 200 : 403;
  return reply;
}

void ExpectPlainRefusal(const HttpAnswer& answer, const std::string& text) {
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, text + "\n");
  EXPECT_EQ(answer.headers.count("content-type") ? answer.headers.at("content-type") : "",
            "text/plain; charset=utf-8");
  EXPECT_EQ(answer.headers.count("x-content-type-options")
                ? answer.headers.at("x-content-type-options")
                : "",
            "nosniff");
}

TEST(AuthEndToEndTest, RefusedRequestsGetUnauthorizedAndNoWebSocket) {
  LocalHttpService service(AdmitGoodToken);
  GatedServer server(service.url("/auth"));
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();

  for (const std::string target :
       {"/send/x?token=bad", "/receive/x?token=bad&subscriberId=s1", "/receive/?subscriberId=s1"}) {
    SCOPED_TRACE(target);
    HttpAnswer refusal;
    auto client = WsClient::Connect(server.port(), target, &refusal);
    EXPECT_EQ(client, nullptr);
    ExpectPlainRefusal(refusal, "unauthorized");
  }
  auto asked = service.requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].body, R"({"token":"bad"})");
  EXPECT_EQ(asked[1].body, R"({"subscriberId":"s1","token":"bad"})");
  EXPECT_EQ(asked[2].body, R"({"subscriberId":"s1"})");
  EXPECT_EQ(asked[0].headers["content-type"], "application/json");
  // Neither the gate nor an endpoint wrote anything about them.
  std::string log = server.Log();
  EXPECT_NE(log.find("Starting server at"), std::string::npos) << log;
  EXPECT_NE(log.find("Listening on"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST(AuthEndToEndTest, AdmittedSubscriberReceivesWhatAnAdmittedPublisherSends) {
  LocalHttpService service(AdmitGoodToken);
  GatedServer server(service.url("/auth"));
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();

  auto subscriber = WsClient::Connect(server.port(), "/receive/news?token=good");
  ASSERT_NE(subscriber, nullptr);
  auto publisher = WsClient::Connect(server.port(), "/send/news?token=good");
  ASSERT_NE(publisher, nullptr);
  // The subscriber registers just after its upgrade; until it has, a message
  // is dropped, so publish again until one arrives.
  std::optional<std::string> received;
  for (int attempt = 0; attempt < 30 && !received; ++attempt) {
    ASSERT_TRUE(publisher->SendText("hello"));
    received = subscriber->Receive(std::chrono::seconds(1));
  }
  EXPECT_EQ(received, "hello");
  // Each connection was asked about on its own.
  EXPECT_GE(service.requests().size(), 2u);
}

TEST(AuthEndToEndTest, UnreachableServiceRefusesWithTheDescription) {
  std::string authUrl = "http://127.0.0.1:" + std::to_string(FreePort()) + "/auth";
  GatedServer server(authUrl);
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  HttpAnswer refusal;
  EXPECT_EQ(WsClient::Connect(server.port(), "/receive/x", &refusal), nullptr);
  ExpectPlainRefusal(refusal, "Post \"" + authUrl + "\": connection refused");
}

}  // namespace
}  // namespace quivane::testing
