// Each client's share, over real sockets: publishers whose messages
// together pass the publishers' memory bound all get through (none waits
// for ever on room another holds); a publisher past its rates is paused, not
// cut, and loses nothing; one address is refused past its connections, and
// paced past its handshakes, while another (127.0.0.2, loopback too) is
// served; a browser of an origin not allowed is refused; refusals in a loop
// are logged at a bounded rate, with the count of those that were not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/ws/frames.h"
#include "server/live_server.h"
#include "support/log_capture.h"
#include "support/pattern.h"
#include "support/poll.h"
#include "support/raw_ws_client.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

TEST(PublisherMemoryTest, MessagesBegunTogetherPastTheBoundAllEnd) {
  // Eight publishers each begin a message of 500 KiB with a first
  // fragment, together holding more than the bound, then send the rest:
  // every one of them needs more room while the others hold it all.
  server::ServerOptions options;
  options.interval = 0s;
  options.publisherMemory = 1 << 20;
  LiveServer server(options);
  auto subscriber = WsClient::Connect(server.port(), "/receive/big");
  ASSERT_TRUE(subscriber);
  constexpr int kPublishers = 8;
  const size_t kFirst = 200 * 1024;
  const size_t kRest = 300 * 1024;
  std::vector<std::unique_ptr<RawWsClient>> publishers;
  for (int i = 0; i < kPublishers; ++i) {
    publishers.push_back(RawWsClient::Connect(server.port(), "/send/big"));
    ASSERT_TRUE(publishers.back());
    const char letter = static_cast<char>('a' + i);
    ASSERT_TRUE(publishers.back()->Send(ClientFrame(net::ws::kText, std::string(kFirst, letter))));
  }
  for (int i = 0; i < kPublishers; ++i) {
    const char letter = static_cast<char>('a' + i);
    ASSERT_TRUE(publishers[i]->Send(
        ClientFrame(kFin | net::ws::kContinuation, std::string(kRest, letter))));
  }
  std::string letters;
  for (int i = 0; i < kPublishers; ++i) {
    auto got = subscriber->Receive(10s);
    ASSERT_TRUE(got) << "after " << letters;
    ASSERT_EQ(got->size(), kFirst + kRest);
    EXPECT_EQ(got->find_first_not_of((*got)[0]), std::string::npos);
    letters += (*got)[0];
  }
  std::sort(letters.begin(), letters.end());
  EXPECT_EQ(letters, "abcdefgh");
}

TEST(PublishRateTest, APublisherPastItsRatesIsPausedNotCutAndLosesNothing) {
  const struct {
    const char* name;
    uint64_t messages;
    uint64_t bytes;
  } cases[] = {
      {"messages per second", 100, 0},
      {"bytes per second", 0, 100 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::ServerOptions options;
    options.interval = 0s;
    options.publishRate = c.messages;
    options.publishByteRate = c.bytes;
    options.metricsAddr = "127.0.0.1:0";
    LiveServer server(options);
    auto subscriber = WsClient::Connect(server.port(), "/receive/news");
    auto publisher = WsClient::Connect(server.port(), "/send/news");
    ASSERT_TRUE(subscriber && publisher);
    // Two seconds' worth: the first second's goes at once, the rest waits.
    constexpr int kMessages = 200;
    const std::string body(1024, 'x');
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(publisher->SendText(std::to_string(i) + ":" + body));
    }
    for (int i = 0; i < kMessages; ++i) {
      auto got = subscriber->Receive(10s);
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(got->substr(0, got->find(':')), std::to_string(i));
    }
    EXPECT_GE(ScrapeMetric(server.metricsPort(), "quivane_publisher_pauses_total{reason=\"rate\"}"),
              1);
    // Still connected: its next message goes through.
    ASSERT_TRUE(publisher->SendText("after"));
    EXPECT_EQ(subscriber->Receive(10s), "after");
  }
}

constexpr const char* kOther = "127.0.0.2";

TEST(AddressTest, OneAddressIsRefusedPastItsConnectionsWhileAnotherIsServed) {
  server::ServerOptions options;
  options.interval = 0s;
  options.addressConnections = 3;
  options.metricsAddr = "127.0.0.1:0";
  // Connections handed to the threads in turn: a publisher accepted on
  // another thread than the dispatcher's is moved there, and still counts.
  options.threads = 4;
  LiveServer server(options);
  LogCapture log;

  std::vector<std::unique_ptr<RawWsClient>> first;
  for (const char* path : {"/receive/news", "/send/news", "/send/news"}) {
    first.push_back(RawWsClient::Connect(server.port(), path));
    ASSERT_TRUE(first.back()) << path;
  }
  EXPECT_FALSE(RawWsClient::Connect(server.port(), "/receive/news")) << "a fourth";
  EXPECT_TRUE(log.WaitFor("http: refusing connection from 127.0.0.1: 3 connections open"))
      << log.Contents();
  EXPECT_EQ(
      ScrapeMetric(server.metricsPort(), "quivane_connections_refused_total{reason=\"address\"}"),
      1);

  // Another address is served meanwhile, and what the first holds still is.
  auto subscriber = RawWsClient::Connect(server.port(), "/receive/news", 5s, "", kOther);
  auto publisher = RawWsClient::Connect(server.port(), "/send/news", 5s, "", kOther);
  ASSERT_TRUE(subscriber && publisher);
  ASSERT_TRUE(publisher->Send(ClientFrame(kFin | net::ws::kText, "served")));
  for (RawWsClient* client : {subscriber.get(), first[0].get()}) {
    auto got = client->Receive();
    ASSERT_EQ(got.kind, RawWsClient::Received::kFrame);
    EXPECT_EQ(got.frame.payload, "served");
  }

  // Once one of the first address's connections ends, it may open another.
  first.pop_back();
  std::unique_ptr<RawWsClient> again;
  EXPECT_TRUE(PollUntil(
      [&] { return (again = RawWsClient::Connect(server.port(), "/receive/news")) != nullptr; }, 5s,
      20ms));
}

TEST(AddressTest, HandshakesPastTheAddressRateWaitTheirTurnWhileAnotherAddressGoesFirst) {
  server::ServerOptions options;
  options.interval = 0s;
  options.addressHandshakes = 4;  // a second's worth at once, then one each 250 ms
  options.metricsAddr = "127.0.0.1:0";
  LiveServer server(options);

  constexpr int kConnections = 14;
  std::atomic<int> connected = 0;
  std::atomic<int> refused = 0;
  std::vector<std::unique_ptr<RawWsClient>> clients(kConnections);
  std::thread burst([&] {
    for (int i = 0; i < kConnections; ++i) {
      clients[i] = RawWsClient::Connect(server.port(), "/receive/news", 10s);
      ++(clients[i] ? connected : refused);
    }
  });
  ASSERT_TRUE(PollUntil([&] { return connected >= 6; }, 10s, 5ms));
  // The second address's handshake goes at once, ahead of the first's
  // that wait (the last of them about two seconds later).
  auto other = RawWsClient::Connect(server.port(), "/receive/news", 10s, "", kOther);
  const int firstsThen = connected;
  burst.join();
  ASSERT_TRUE(other);
  EXPECT_LT(firstsThen, kConnections);
  EXPECT_EQ(connected, kConnections);
  EXPECT_EQ(refused, 0);
  EXPECT_GE(ScrapeMetric(server.metricsPort(), "quivane_handshakes_delayed_total"), 1);
}

TEST(OriginTest, OnlyTheAllowedOriginsOfBrowsersArePassed) {
  const struct {
    const char* name;
    std::vector<std::string> origins;
    std::string header;  // request lines
    int status;
  } cases[] = {
      {"no list: any origin", {}, "Origin: https://elsewhere.example\r\n", 101},
      {"an allowed origin",
       {"https://app.example", "http://localhost:3000"},
       "Origin: http://localhost:3000\r\n",
       101},
      {"case aside", {"https://app.example"}, "Origin: HTTPS://App.Example\r\n", 101},
      {"not a browser: no origin", {"https://app.example"}, "", 101},
      {"another site's page", {"https://app.example"}, "Origin: https://evil.example\r\n", 403},
      {"a port of its own", {"https://app.example"}, "Origin: https://app.example:8443\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::ServerOptions options;
    options.origins = c.origins;
    LiveServer server(options);
    LogCapture log;
    HttpAnswer answer = RawHttpExchange(server.port(), UpgradeRequest("/receive/news", c.header));
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "Forbidden\nWebsocket connection failed\n");
      EXPECT_EQ(answer.headers["sec-websocket-version"], "13");
      EXPECT_TRUE(log.WaitFor("websocket upgrade error: websocket: request origin"))
          << log.Contents();
      // HTTP publishing (its body unread) and event streams are refused alike.
      for (const std::string& request :
           {"POST /publish/news HTTP/1.1\r\nHost: x\r\n" + c.header +
                "Content-Length: 5\r\n\r\nhello",
            "GET /events/news HTTP/1.1\r\nHost: x\r\n" + c.header + "\r\n"}) {
        HttpAnswer plain = RawHttpExchange(server.port(), request);
        EXPECT_EQ(plain.status, 403) << request;
        EXPECT_EQ(plain.body, "origin not allowed\n") << request;
      }
    }
  }
}

TEST(RefusalLogTest, RefusalsInALoopAreLoggedAtABoundedRateWithTheCountOfTheRest) {
  server::ServerOptions options;
  options.refusalLogRate = 2;
  options.addressHandshakes = 0;  // the loop is not paced here
  options.metricsAddr = "127.0.0.1:0";
  LiveServer server(options);
  LogCapture log;
  const std::string plainGet = "GET /receive/news HTTP/1.1\r\nHost: x\r\n\r\n";
  auto logged = [&] { return Count(log.Contents(), "websocket upgrade error"); };
  auto dropped = [&] {
    return ScrapeMetric(server.metricsPort(), "quivane_refusal_log_lines_dropped_total");
  };
  constexpr int kRefusals = 40;
  for (int i = 0; i < kRefusals; ++i)
    ASSERT_EQ(RawHttpExchange(server.port(), plainGet).status, 400);
  // Each refusal is either logged or counted.
  ASSERT_TRUE(PollUntil([&] { return logged() + dropped() == kRefusals; }, 10s));
  EXPECT_LT(logged(), size_t{kRefusals / 2}) << log.Contents();
  // The next line written says how many were not.
  EXPECT_TRUE(PollUntil(
      [&] {
        RawHttpExchange(server.port(), plainGet);
        return log.Contents().find(
                   "refused connections and upgrades not logged (at most 2 lines "
                   "a second)") != std::string::npos;
      },
      10s, 200ms))
      << log.Contents();
}

}  // namespace
}  // namespace quivane::testing
