// The live server end to end over loopback: fan-out, the "all" rules,
// refusals, routing answers, control frames, pacing, and the hand-over edge
// cases (subscribers that leave mid-fan-out, subscribers that stop reading).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "server/live_server.h"
#include "support/log_capture.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<WsClient> Subscribe(uint16_t port, const std::string& target) {
  auto client = WsClient::Connect(port, target);
  EXPECT_NE(client, nullptr) << target;
  return client;
}

// Subscribe() returns after the handshake, and the server registers a
// subscriber with the dispatcher before it upgrades: so once it returns, the
// registration has been taken and a message published next reaches it.

TEST(LiveModeTest, FansOutToTypeAndAllSubscribersTextOrBinaryByTheBytes) {
  LiveServer server(0ns);
  auto first = Subscribe(server.port(), "/receive/news");
  auto second = Subscribe(server.port(), "/receive/news");
  auto everything = Subscribe(server.port(), "/receive/");
  auto weather = Subscribe(server.port(), "/receive/weather");

  auto publisher = WsClient::Connect(server.port(), "/send/news");
  const std::string notUtf8("\xff\xfe binary \x00 bytes", 17);
  ASSERT_TRUE(publisher->SendBinary(notUtf8));
  ASSERT_TRUE(publisher->SendText(""));
  for (auto* subscriber : {first.get(), second.get(), everything.get()}) {
    // Not valid UTF-8, so it goes out as a binary frame with the same bytes;
    // a text frame of them would make standard clients fail the connection.
    auto frame = subscriber->ReceiveRawFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 2);
    EXPECT_EQ(frame->payload, notUtf8);
    frame = subscriber->ReceiveRawFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 1);
    EXPECT_EQ(frame->payload, "");
  }
  EXPECT_EQ(weather->Receive(300ms), std::nullopt);
  EXPECT_EQ(first->ReceiveRawFrame(300ms), std::nullopt);  // each message once
  EXPECT_EQ(publisher->Receive(300ms), std::nullopt);      // publishers get nothing back
}

TEST(LiveModeTest, LatestAllSubscriberReplacesEarlierOnesAndAllTypeArrivesTwice) {
  LiveServer server(0ns);
  auto earlier = Subscribe(server.port(), "/receive/all");
  auto later = Subscribe(server.port(), "/receive/");

  auto publisher = WsClient::Connect(server.port(), "/send/all");
  ASSERT_TRUE(publisher->SendText("m"));
  EXPECT_EQ(later->Receive(), "m");
  EXPECT_EQ(later->Receive(), "m");  // once as "all", once as its own type
  EXPECT_EQ(earlier->Receive(300ms), std::nullopt);
  EXPECT_FALSE(earlier->closed());  // dropped, but still connected
}

TEST(LiveModeTest, RefusesFailedUpgradesExactly) {
  LiveServer server;
  LogCapture log;
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* reason;
  };
  const std::string upgradeHeaders =
      "Host: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const Case cases[] = {
      {"plain GET", "GET /send/news HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Bad Request"},
      {"no upgrade token", "GET /receive/news HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       400, "Bad Request"},
      {"POST", "POST /send/news HTTP/1.1\r\n" + upgradeHeaders + "Content-Length: 0\r\n\r\n", 405,
       "Method Not Allowed"},
      {"version 12",
       "GET /send/news HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 12\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       400, "Bad Request"},
      {"blank key",
       "GET /send/news HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key:  \r\n\r\n",
       400, "Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer = RawHttpExchange(server.port(), c.request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.reason, c.reason);
    EXPECT_EQ(answer.headers["sec-websocket-version"], "13");
    EXPECT_EQ(answer.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(answer.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(answer.body, std::string(c.reason) + "\nWebsocket connection failed\n");
  }
  EXPECT_TRUE(log.WaitFor("websocket upgrade error: "));

  // A subscriber whose upgrade failed was deregistered: the server still
  // delivers to others without waiting on it.
  auto subscriber = Subscribe(server.port(), "/receive/news");
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_TRUE(publisher->SendText("after refusals"));
  EXPECT_EQ(subscriber->Receive(), "after refusals");
}

TEST(LiveModeTest, AnswersUnmatchedAndUncleanPaths) {
  LiveServer server;
  for (const char* path : {"/send/", "/send", "/receive", "/", "/send/a%2Fb", "/other/x"}) {
    SCOPED_TRACE(path);
    HttpAnswer answer =
        RawHttpExchange(server.port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "404 page not found\n");
    EXPECT_EQ(answer.headers["content-type"], "text/plain; charset=utf-8");
  }
  HttpAnswer redirect =
      RawHttpExchange(server.port(), "GET /send//news/./?a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers["location"], "/send/news/?a=1");
}

// A connection that has not upgraded (here: kept alive after a 404, with
// half of its next request sent) ends with the server's stop instead of
// waiting out its 15 s request time limit; ~LiveServer fails the test when a
// task outlives the stop by 10 s.
TEST(LiveModeTest, StopEndsConnectionsThatHaveNotUpgraded) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  auto server = std::make_unique<LiveServer>();
  client.connect({asio::ip::make_address("127.0.0.1"), server->port()});
  asio::write(client, asio::buffer(std::string("GET /other HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string received;
  asio::read_until(client, asio::dynamic_buffer(received), "404 page not found\n");
  asio::write(client, asio::buffer(std::string("GET /receive/news HTTP/1.1\r\nHost: x\r\n")));

  server.reset();
  boost::system::error_code ec;
  char byte;
  EXPECT_EQ(asio::read(client, asio::buffer(&byte, 1), ec), 0u);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST(LiveModeTest, DecodedMessageTypeNamesTheSubscription) {
  LiveServer server(0ns);
  auto subscriber = Subscribe(server.port(), "/receive/a%20b");
  auto publisher = WsClient::Connect(server.port(), "/send/a%20b");
  ASSERT_TRUE(publisher->SendText("spaced"));
  EXPECT_EQ(subscriber->Receive(), "spaced");
}

TEST(LiveModeTest, EchoesCloseCodesAndLogsNothingForAnOrderlyClose) {
  LiveServer server;
  LogCapture log;
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_TRUE(publisher->Close(1000));
  EXPECT_EQ(publisher->closeCode(), 1000);

  auto subscriber = Subscribe(server.port(), "/receive/news");
  ASSERT_TRUE(subscriber->Close(1001));
  EXPECT_EQ(subscriber->closeCode(), 1001);
  EXPECT_EQ(log.Contents(), "");
}

TEST(LiveModeTest, LogsAPublisherThatDropsInsideAMessage) {
  LiveServer server;
  LogCapture log;
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_TRUE(publisher->SendFragment("half of it"));
  ASSERT_TRUE(publisher->Ping());  // the server has read the fragment
  publisher->Abort();
  EXPECT_TRUE(log.WaitFor("error receiving websocket message half of it: "));
}

TEST(LiveModeTest, LogsWhatAClientSentAsOneShortLine) {
  // A forged line and a large payload: cut, escaped, one line.
  LiveServer server;
  LogCapture log;
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  std::string payload = "x\n2026/12/16 03:00:00 forged line\r\x1b" + std::string(1 << 20, 'y');
  ASSERT_TRUE(publisher->SendFragment(payload));
  ASSERT_TRUE(publisher->Ping());  // the server has read the fragment
  publisher->Abort();
  const std::string logged = "x\\n2026/12/16 03:00:00 forged line\\r\\x1b" +
                             std::string(256 - 35, 'y') + "\u2026(" +
                             std::to_string(payload.size()) + " bytes): ";
  ASSERT_TRUE(log.WaitFor("error receiving websocket message " + logged)) << log.Contents();
  const std::string contents = log.Contents();
  EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 1) << contents;
}

TEST(LiveModeTest, PacesEachPublisherByTheServerInterval) {
  const auto interval = 400ms;
  LiveServer server(interval);
  auto subscriber = Subscribe(server.port(), "/receive/news");
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_TRUE(publisher->SendText("1"));
  ASSERT_TRUE(publisher->SendText("2"));
  ASSERT_EQ(subscriber->Receive(), "1");
  auto first = std::chrono::steady_clock::now();
  ASSERT_EQ(subscriber->Receive(), "2");
  // The second event is taken no earlier than one interval after the first;
  // allow a little for the clocks of the two sides.
  EXPECT_GE(std::chrono::steady_clock::now() - first, interval - 50ms);
}

// Subscribers connect and leave as fast as they can while a publisher
// publishes without pause; whoever leaves in the middle of a hand-over must
// never wedge the dispatcher.
TEST(LiveModeTest, SubscribersLeavingDuringHandOversNeverWedgeTheDispatcher) {
  LiveServer server(0ns);
  std::atomic<bool> publishing{true};
  std::thread publisherThread([&] {
    auto publisher = WsClient::Connect(server.port(), "/send/churn");
    while (publishing && publisher->SendText("tick")) {
    }
  });
  std::vector<std::thread> churners;
  for (int t = 0; t < 4; ++t) {
    churners.emplace_back([&] {
      for (int i = 0; i < 75; ++i) {
        auto subscriber = WsClient::Connect(server.port(), i % 2 ? "/receive/churn" : "/receive/");
        if (!subscriber) continue;
        subscriber->Receive(1ms);
        if (i % 3 == 0) {
          subscriber->Close(1000);
        } else {
          subscriber->Abort();
        }
      }
    });
  }
  for (auto& churner : churners) churner.join();
  publishing = false;
  publisherThread.join();

  auto fresh = Subscribe(server.port(), "/receive/fresh");
  auto publisher = WsClient::Connect(server.port(), "/send/fresh");
  ASSERT_NE(publisher, nullptr);
  ASSERT_TRUE(publisher->SendText("still alive"));
  EXPECT_EQ(fresh->Receive(10s), "still alive");
}

TEST(LiveModeTest, ASubscriberThatStopsReadingFailsItsWriteAndFreesTheOthers) {
  LiveServer server(0ns);
  LogCapture log;
  // A small receive window, so the server's writes back up quickly.
  auto stuck = WsClient::Connect(server.port(), "/receive/big", nullptr, 5s, 4096);
  ASSERT_NE(stuck, nullptr);
  auto healthy = Subscribe(server.port(), "/receive/big");

  auto publisher = WsClient::Connect(server.port(), "/send/big");
  const std::string big(1 << 20, 'x');
  std::thread drain([&] {
    for (int i = 0; i < 40; ++i) {
      if (!healthy->Receive(20s)) break;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(publisher->SendText(big));
  drain.join();
  EXPECT_TRUE(log.WaitFor("error sending websocket message", 20s));

  ASSERT_TRUE(publisher->SendText("after the stall"));
  std::optional<std::string> next;
  do {
    next = healthy->Receive(20s);
  } while (next && *next != "after the stall");
  EXPECT_EQ(next, "after the stall");
}

}  // namespace
}  // namespace quivane::testing
