// Each client's share, over real sockets: publishers whose messages
// together pass the publishers' memory bound all get through (none waits
// for ever on room another holds); a publisher past its rates is paused, not
// cut, and loses nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/ws/frames.h"
#include "server/live_server.h"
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

}  // namespace
}  // namespace quivane::testing
