// Compressed messages (permessage-deflate) through a real socket: what each
// kind of offer is answered, which frames a subscriber then gets (every
// compressed one inflating, with zlib here, to the published bytes; short
// messages and clients that agreed to nothing get the plain frames), and a
// publisher's compressed messages inflated within --maxmessagesize, a small
// frame that would inflate past it refused with close 1009, and inflated in
// steps while other connections are served.
#include <gtest/gtest.h>

#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "net/ws/frames.h"
#include "server/live_server.h"
#include "support/client_deflate.h"
#include "support/raw_ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kCompressed = 0x40;
constexpr const char* kAnswer =
    "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
    "client_no_context_takeover\r\n";

// A message as an application would publish it: 1 KiB of JSON.
std::string JsonLike(size_t size) {
  std::string text = "[";
  for (int i = 0; text.size() < size; ++i) {
    text += "{\"id\":" + std::to_string(i) + ",\"name\":\"sensor-" + std::to_string(i % 7) +
            "\",\"value\":" + std::to_string(i * 37 % 1000) + "},";
  }
  text.resize(size - 1);
  return text + "]";
}

std::string Offer(const std::string& value) {
  return "Sec-WebSocket-Extensions: " + value + "\r\n";
}

TEST(CompressionTest, EachSubscriberGetsTheFramesItAgreedTo) {
  const std::string large = JsonLike(1024);
  const std::string small = "{\"id\":1}";
  const struct {
    const char* name;
    bool serverCompresses;
    std::string offer;  // request header lines
    bool agreed;
  } cases[] = {
      {"no offer", true, "", false},
      {"browser's offer", true, Offer("permessage-deflate; client_max_window_bits"), true},
      {"offer among others", true,
       Offer("x-webkit-deflate-frame") + Offer("permessage-deflate; server_no_context_takeover"),
       true},
      {"second offer taken", true,
       Offer("permessage-deflate; server_max_window_bits=10, permessage-deflate"), true},
      {"smaller server window only", true, Offer("permessage-deflate; server_max_window_bits=9"),
       false},
      {"unknown parameter", true, Offer("permessage-deflate; mystery"), false},
      {"--compression=false", false, Offer("permessage-deflate; client_max_window_bits"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::ServerOptions options;
    options.interval = 0s;
    options.compression = c.serverCompresses;
    LiveServer server(options);
    auto subscriber = RawWsClient::Connect(server.port(), "/receive/data", 5s, c.offer);
    ASSERT_TRUE(subscriber);
    EXPECT_EQ(subscriber->answer().find(kAnswer) != std::string::npos, c.agreed)
        << subscriber->answer();
    auto publisher = RawWsClient::Connect(server.port(), "/send/data");
    ASSERT_TRUE(publisher);
    ASSERT_TRUE(publisher->Send(ClientFrame(kFin | net::ws::kText, large)));
    ASSERT_TRUE(publisher->Send(ClientFrame(kFin | net::ws::kText, small)));

    auto first = subscriber->Receive();
    ASSERT_EQ(first.kind, RawWsClient::Received::kFrame);
    EXPECT_EQ(first.frame.opcode, net::ws::kText);
    EXPECT_EQ(first.frame.compressed, c.agreed);
    if (c.agreed) {
      EXPECT_LT(first.frame.payload.size(), large.size() * 4 / 10);
      EXPECT_EQ(Inflate(first.frame.payload), large);
    } else {
      EXPECT_EQ(first.frame.payload, large);
    }
    // Below the threshold a message goes out as it is, to everyone.
    auto second = subscriber->Receive();
    ASSERT_EQ(second.kind, RawWsClient::Received::kFrame);
    EXPECT_EQ(second.frame, (ServerFrame{net::ws::kText, true, small, false}));
  }
}

TEST(CompressionTest, PublishersMessagesAreInflatedWithinTheLimit) {
  server::ServerOptions options;
  options.interval = 0s;
  options.maxMessageSize = 64 * 1024;
  LiveServer server(options);
  const std::string offer = Offer("permessage-deflate; client_max_window_bits");
  auto subscriber = RawWsClient::Connect(server.port(), "/receive/data");
  ASSERT_TRUE(subscriber);
  auto publisher = RawWsClient::Connect(server.port(), "/send/data", 5s, offer);
  ASSERT_TRUE(publisher);
  ASSERT_NE(publisher->answer().find(kAnswer), std::string::npos) << publisher->answer();

  // A compressed message, then one in two fragments (only the first marked),
  // each delivered inflated.
  const std::string message = JsonLike(32 * 1024);
  const std::string compressed = Deflate(message);
  ASSERT_TRUE(publisher->Send(ClientFrame(kFin | kCompressed | net::ws::kText, compressed)));
  const size_t half = compressed.size() / 2;
  ASSERT_TRUE(
      publisher->Send(ClientFrame(kCompressed | net::ws::kText, compressed.substr(0, half)) +
                      ClientFrame(kFin | net::ws::kContinuation, compressed.substr(half))));
  for (int i = 0; i < 2; ++i) {
    auto got = subscriber->Receive();
    ASSERT_EQ(got.kind, RawWsClient::Received::kFrame);
    EXPECT_EQ(got.frame, (ServerFrame{net::ws::kText, true, message, false}));
  }

  // About 1 KiB that would inflate to 1 MiB: refused with 1009 once the
  // limit is crossed, and nothing is published.
  const std::string bomb = Deflate(std::string(1 << 20, '\0'), Z_BEST_COMPRESSION);
  ASSERT_LT(bomb.size(), 2048u);
  ASSERT_TRUE(publisher->Send(ClientFrame(kFin | kCompressed | net::ws::kBinary, bomb)));
  auto refusal = publisher->Receive();
  ASSERT_EQ(refusal.kind, RawWsClient::Received::kFrame);
  EXPECT_EQ(refusal.frame, (ServerFrame{net::ws::kClose, true, ClosePayload(1009), false}));
  EXPECT_EQ(publisher->Receive().kind, RawWsClient::Received::kDropped);
  EXPECT_EQ(subscriber->Receive(300ms).kind, RawWsClient::Received::kSilent);
}

TEST(CompressionTest, ABombInflatesInStepsWhileOtherConnectionsAreServed) {
  server::ServerOptions options;
  options.interval = 0s;
  options.maxMessageSize = 64 << 20;
  LiveServer server(options);
  auto subscriber = RawWsClient::Connect(server.port(), "/receive/chat");
  auto bystander = RawWsClient::Connect(server.port(), "/send/chat");
  auto bomber = RawWsClient::Connect(server.port(), "/send/bomb", 5s,
                                     Offer("permessage-deflate; client_max_window_bits"));
  ASSERT_TRUE(subscriber && bystander && bomber);

  // About 80 KB that would inflate to 80 MiB, past the limit.
  const std::string bomb = Deflate(std::string(80 << 20, '\0'), Z_BEST_COMPRESSION);
  ASSERT_TRUE(bomber->Send(ClientFrame(kFin | kCompressed | net::ws::kBinary, bomb)));
  // A bystander's round trips, from the bomb on: each is served while the
  // bomb is still inflating, none waits for it.
  for (int i = 0; i < 20; ++i) {
    const std::string text = "round trip " + std::to_string(i);
    ASSERT_TRUE(bystander->Send(ClientFrame(kFin | net::ws::kText, text)));
    auto got = subscriber->Receive(10s);
    ASSERT_EQ(got.kind, RawWsClient::Received::kFrame) << i;
    EXPECT_EQ(got.frame.payload, text);
  }
  EXPECT_EQ(bomber->Receive(0ms).kind, RawWsClient::Received::kSilent)
      << "the bomb was refused before the bystander's round trips were served";
  // The bomb still meets the limit.
  auto refusal = bomber->Receive(60s);
  ASSERT_EQ(refusal.kind, RawWsClient::Received::kFrame);
  EXPECT_EQ(refusal.frame, (ServerFrame{net::ws::kClose, true, ClosePayload(1009), false}));
}

}  // namespace
}  // namespace quivane::testing
