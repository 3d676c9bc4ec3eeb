// What publishers hold while Redis takes its time (frozen here), through
// the real binary: compressed publishers each send a small frame that
// inflates to 4 MiB; one message fits the window to Redis, the others wait
// for it. Unbounded, every waiting publisher holds its message inflated; the
// server grows by no more than --publishermemory and one message, and every
// message goes through once Redis answers again.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "net/ws/frames.h"
#include "support/client_deflate.h"
#include "support/cluster_fixture.h"
#include "support/poll.h"
#include "support/raw_ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

// The resident memory of process `pid`, in bytes.
uint64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryIsMeaningful = false;
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif

class PublisherHoldTest : public ClusterTest {};

TEST_F(PublisherHoldTest, PublishersWaitingForRedisHoldNoMoreThanTheBound) {
  RedisServer redis;
  ASSERT_TRUE(redis.started());
  auto server = StartClusterServer(redis.url(), "hold",
                                   {"-i", "0", "--publishermemory", std::to_string(8 << 20)});
  auto subscriber = RawWsClient::Connect(server->port(), "/receive/c");
  ASSERT_TRUE(subscriber);

  constexpr int kPublishers = 16;  // each a letter of its own
  constexpr size_t kInflated = 4 << 20;
  std::vector<std::unique_ptr<RawWsClient>> publishers;
  for (int i = 0; i < kPublishers; ++i) {
    publishers.push_back(RawWsClient::Connect(server->port(), "/send/c", 5s,
                                              "Sec-WebSocket-Extensions: permessage-deflate\r\n"));
    ASSERT_TRUE(publishers.back());
  }
  redis.Pause();
  const uint64_t before = ResidentBytes(server->pid());
  for (int i = 0; i < kPublishers; ++i) {
    const std::string compressed =
        Deflate(std::string(kInflated, static_cast<char>('a' + i)), Z_BEST_COMPRESSION);
    ASSERT_TRUE(publishers[i]->Send(ClientFrame(kFin | 0x40 | net::ws::kBinary, compressed)));
  }
  // Unbounded, the server grows by 60 MiB within moments; bounded, by the
  // bound (8 MiB) and a message or two at most. (Under AddressSanitizer
  // resident memory says little: freed blocks wait in its quarantine.)
  uint64_t grown = 0;
  if (kResidentMemoryIsMeaningful) {
    EXPECT_FALSE(PollUntil(
        [&] {
          const uint64_t now = ResidentBytes(server->pid());
          grown = std::max(grown, now > before ? now - before : 0);
          return grown >= 40u << 20;
        },
        3s, 20ms))
        << "grew by " << (grown >> 20) << " MiB";
  } else {
    std::cout << "resident memory not checked: AddressSanitizer build\n";
  }

  redis.Resume();
  std::string letters;
  for (int i = 0; i < kPublishers; ++i) {
    auto got = subscriber->Receive(60s);
    ASSERT_EQ(got.kind, RawWsClient::Received::kFrame) << "after " << letters;
    ASSERT_EQ(got.frame.payload.size(), kInflated);
    EXPECT_EQ(got.frame.payload.find_first_not_of(got.frame.payload[0]), std::string::npos);
    letters += got.frame.payload[0];
  }
  std::sort(letters.begin(), letters.end());
  EXPECT_EQ(letters, "abcdefghijklmnop");
}

}  // namespace
}  // namespace quivane::testing
