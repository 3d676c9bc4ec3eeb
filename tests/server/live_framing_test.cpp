// The server's own WebSocket framing, end to end over loopback: control
// frames answered on subscriber and publisher connections, protocol errors,
// fragmented messages, and messages written in batches arriving whole and in
// order; a subscriber that stops reading still fails within the write bound.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "server/live_server.h"
#include "support/log_capture.h"
#include "support/raw_ws_client.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

void SendRaw(WsClient& client, const std::string& bytes) {
  boost::asio::write(client.socket(), boost::asio::buffer(bytes));
}

std::string CloseCode(uint16_t code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

TEST(LiveFramingTest, SubscriberGetsPongsAndTheEchoOfItsClose) {
  LiveServer server(0ns);
  LogCapture log;
  struct Case {
    const char* name;
    std::string closePayload;
  };
  for (const Case& c : {Case{"with a code", CloseCode(1001)}, Case{"without a code", ""}}) {
    SCOPED_TRACE(c.name);
    auto subscriber = WsClient::Connect(server.port(), "/receive/news");
    ASSERT_NE(subscriber, nullptr);
    SendRaw(*subscriber, ClientFrame(0x89, "are you there"));
    auto pong = subscriber->ReceiveRawFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, "are you there");

    // Messages still flow after a pong.
    auto publisher = WsClient::Connect(server.port(), "/send/news");
    ASSERT_TRUE(publisher->SendText("after the ping"));
    auto message = subscriber->ReceiveRawFrame();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->opcode, 1);
    EXPECT_EQ(message->payload, "after the ping");

    SendRaw(*subscriber, ClientFrame(0x88, c.closePayload));
    auto close = subscriber->ReceiveRawFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 8);
    EXPECT_EQ(close->payload, c.closePayload);
    EXPECT_EQ(subscriber->ReceiveRawFrame(2s), std::nullopt);  // then the server hangs up
  }
  EXPECT_EQ(log.Contents(), "");
}

TEST(LiveFramingTest, PublisherMessagesAreAssembledAroundControlFrames) {
  LiveServer server(0ns);
  auto subscriber = WsClient::Connect(server.port(), "/receive/news");
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_NE(subscriber, nullptr);
  ASSERT_NE(publisher, nullptr);

  // A text message in two fragments with a ping between them.
  SendRaw(*publisher,
          ClientFrame(0x01, "frag") + ClientFrame(0x89, "p") + ClientFrame(0x80, "mented"));
  auto pong = publisher->ReceiveRawFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "p");
  EXPECT_EQ(subscriber->Receive(), "fragmented");

  // Lengths on each side of the header's size classes.
  for (size_t size :
       {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{300000}}) {
    std::string payload(size, 'a' + size % 26);
    ASSERT_TRUE(publisher->SendBinary(payload));
    auto got = subscriber->Receive();
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(got->size(), size);
    EXPECT_EQ(*got, payload);
    EXPECT_TRUE(subscriber->lastWasText());
  }
}

TEST(LiveFramingTest, ProtocolErrorsEndTheConnection) {
  LiveServer server(0ns);
  struct Case {
    const char* name;
    const char* path;
    std::string bytes;
    const char* logged;  // "" when the connection must end without a line
  };
  const Case cases[] = {
      {"unmasked frame", "/send/news", ClientFrame(0x81, "x", 0, false), ""},
      {"reserved bit", "/send/news", ClientFrame(0xC1, "x"), ""},
      {"unknown opcode", "/send/news", ClientFrame(0x83, "x"), ""},
      {"continuation first", "/send/news", ClientFrame(0x80, "x"), ""},
      {"close code 1005", "/send/news", ClientFrame(0x88, CloseCode(1005)), ""},
      {"fragmented ping", "/receive/news", ClientFrame(0x09, "x"), ""},
      {"new message inside one", "/send/news", ClientFrame(0x01, "ab") + ClientFrame(0x81, "c"),
       "error receiving websocket message ab: "},
      {"subscriber, unmasked inside a message", "/receive/news",
       ClientFrame(0x01, "ab") + ClientFrame(0x80, "c", 0, false),
       "error reading subscriber message: ab, error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto client = WsClient::Connect(server.port(), c.path);
    ASSERT_NE(client, nullptr);
    SendRaw(*client, c.bytes);
    // The server closes without a close frame of its own.
    EXPECT_EQ(client->ReceiveRawFrame(5s), std::nullopt);
    if (*c.logged) {
      EXPECT_TRUE(log.WaitFor(c.logged));
    } else {
      EXPECT_EQ(log.Contents(), "");
    }
  }
  // Nothing of it disturbed the server.
  auto subscriber = WsClient::Connect(server.port(), "/receive/news");
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_TRUE(publisher->SendText("still fine"));
  EXPECT_EQ(subscriber->Receive(), "still fine");
}

// A publisher that sends without pause makes the writers batch messages;
// every subscriber must still get each message once, whole and in order.
TEST(LiveFramingTest, BatchedMessagesArriveWholeAndInOrder) {
  LiveServer server(0ns);
  constexpr int kSubscribers = 3;
  constexpr int kMessages = 3000;
  auto payloadOf = [](int i) {
    // Sizes around the header classes and past the outbox's byte bound.
    static const size_t sizes[] = {1, 60, 125, 126, 700, 65536, 270000};
    size_t size = sizes[i % 7];
    std::string payload = std::to_string(i) + ":";
    payload.resize(std::max(size, payload.size()), static_cast<char>('a' + i % 26));
    return payload;
  };
  std::vector<std::unique_ptr<WsClient>> subscribers;
  for (int s = 0; s < kSubscribers; ++s) {
    subscribers.push_back(WsClient::Connect(server.port(), "/receive/burst"));
    ASSERT_NE(subscribers.back(), nullptr);
  }
  std::vector<int> received(kSubscribers, 0);
  std::vector<std::string> firstMismatch(kSubscribers);
  std::vector<std::thread> readers;
  for (int s = 0; s < kSubscribers; ++s) {
    readers.emplace_back([&, s] {
      for (int i = 0; i < kMessages; ++i) {
        auto got = subscribers[s]->Receive(20s);
        if (!got) break;
        if (*got != payloadOf(i) && firstMismatch[s].empty()) {
          firstMismatch[s] = "message " + std::to_string(i) + " began " + got->substr(0, 12);
        }
        ++received[s];
      }
    });
  }
  auto publisher = WsClient::Connect(server.port(), "/send/burst");
  ASSERT_NE(publisher, nullptr);
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(publisher->SendText(payloadOf(i)));
  for (auto& reader : readers) reader.join();
  for (int s = 0; s < kSubscribers; ++s) {
    EXPECT_EQ(received[s], kMessages) << "subscriber " << s;
    EXPECT_EQ(firstMismatch[s], "") << "subscriber " << s;
  }
}

TEST(LiveFramingTest, ASubscriberThatStopsReadingTimesOutAndTheOthersGoOn) {
  LiveServer server(0ns);
  LogCapture log;
  auto stuck = WsClient::Connect(server.port(), "/receive/big", nullptr, 5s, 4096);
  ASSERT_NE(stuck, nullptr);
  auto publisher = WsClient::Connect(server.port(), "/send/big");
  const std::string big(1 << 20, 'x');
  // Publish until the writer's bound has run out (at most a minute's worth).
  std::atomic<bool> timedOut{false};
  std::thread watcher([&] { timedOut = log.WaitFor("subscriber of type \"big\" took", 60s); });
  for (int i = 0; i < 200 && !timedOut; ++i) {
    ASSERT_TRUE(publisher->SendText(big));
  }
  watcher.join();
  EXPECT_TRUE(timedOut);

  auto fresh = WsClient::Connect(server.port(), "/receive/big");
  ASSERT_TRUE(publisher->SendText("after the stall"));
  std::optional<std::string> next;
  do {
    next = fresh->Receive(20s);
  } while (next && *next != "after the stall");
  EXPECT_EQ(next, "after the stall");
}

// The server reads a publisher for as long as its socket has bytes, without
// waiting on the event loop; a publisher that never lets the socket run dry
// must still leave the server to everyone else: new clients connect and
// other types' messages are delivered while it floods.
TEST(LiveFramingTest, APublisherThatNeverPausesLeavesTheServerToTheOthers) {
  LiveServer server(0ns);
  auto flood = WsClient::Connect(server.port(), "/send/flood");
  ASSERT_NE(flood, nullptr);
  std::string burst;
  for (int i = 0; i < 20000; ++i) burst += ClientFrame(0x81, "f");
  std::atomic<bool> flooding{true};
  std::thread writer([&] {
    boost::system::error_code ec;
    while (flooding && !ec) boost::asio::write(flood->socket(), boost::asio::buffer(burst), ec);
  });
  auto subscriber = WsClient::Connect(server.port(), "/receive/other");
  auto publisher = subscriber ? WsClient::Connect(server.port(), "/send/other") : nullptr;
  const bool delivered =
      publisher && publisher->SendText("heard") && subscriber->Receive(10s) == "heard";
  flooding = false;
  ::shutdown(flood->socket().native_handle(), SHUT_RDWR);  // a write in progress returns
  writer.join();
  EXPECT_NE(subscriber, nullptr) << "no connection while a publisher floods";
  EXPECT_TRUE(delivered);
}

}  // namespace
}  // namespace quivane::testing
