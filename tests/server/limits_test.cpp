// What one client can do to the server, over real sockets: a trickling
// reader is cut while a fast one keeps up; a large message to a modest
// reader gets through; oversized messages are refused from their header; a
// silent peer is closed while a live one stays; refused requests leave
// nothing behind; the authentication gate bounds the time and the number
// of its exchanges.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pubsub/dispatcher.h"
#include "net/auth/auth_gate.h"
#include "server/live_server.h"
#include "server/part_options.h"
#include "support/http_service.h"
#include "support/log_capture.h"
#include "support/pattern.h"
#include "support/poll.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A client frame header announcing `length` bytes, with a zero mask (so the
// payload goes as it is).
std::string ClientHeader(uint8_t first, uint64_t length) {
  std::string header(1, static_cast<char>(first));
  if (length < 126) {
    header += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    header += static_cast<char>(0x80 | 126);
    header += static_cast<char>(length >> 8);
    header += static_cast<char>(length & 0xFF);
  } else {
    header += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(length >> shift);
  }
  header.append(4, '\0');
  return header;
}

bool WriteRaw(WsClient& client, const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(client.socket(), asio::buffer(bytes), ec);
  return !ec;
}

// Reads raw bytes from a subscriber's socket: exactly `count`, at most
// `chunk` per read and one read per `pause`.
std::string ReadPaced(WsClient& client, size_t count, size_t chunk,
                      std::chrono::milliseconds pause) {
  std::string got;
  std::vector<char> buffer(chunk);
  while (got.size() < count) {
    boost::system::error_code ec;
    size_t n = client.socket().read_some(
        asio::buffer(buffer.data(), std::min(chunk, count - got.size())), ec);
    if (ec) break;
    got.append(buffer.data(), n);
    std::this_thread::sleep_for(pause);
  }
  return got;
}

uint16_t CloseCodeOf(const WsClient::RawFrame& frame) {
  if (frame.payload.size() < 2) return 0;
  return static_cast<uint16_t>((static_cast<uint8_t>(frame.payload[0]) << 8) |
                               static_cast<uint8_t>(frame.payload[1]));
}

// The close frame that ends the server's side, skipping pings.
std::optional<uint16_t> AwaitCloseFrame(WsClient& client) {
  for (;;) {
    auto frame = client.ReceiveRawFrame(10s);
    if (!frame) return std::nullopt;
    if (frame->opcode == 8) return CloseCodeOf(*frame);
  }
}

TEST(SlowSubscriberTest, TricklerIsCutWhileFastSubscriberReceivesEverything) {
  server::ServerOptions options;
  options.interval = 0ns;
  options.writeTimeLimit = 1s;
  LiveServer server(options);
  LogCapture log;

  auto fast = WsClient::Connect(server.port(), "/receive/news");
  auto trickler = WsClient::Connect(server.port(), "/receive/news", nullptr, 5s, 4096);
  ASSERT_TRUE(fast && trickler);
  std::atomic<bool> trickling = true;
  std::thread trickle([&] {
    std::vector<char> buffer(2048);
    while (trickling) {
      boost::system::error_code ec;
      trickler->socket().read_some(asio::buffer(buffer), ec);
      if (ec) break;
      std::this_thread::sleep_for(500ms);
    }
  });

  constexpr int kMessages = 20000;
  const std::string body(2048, 'x');
  std::thread publish([&] {
    auto publisher = WsClient::Connect(server.port(), "/send/news");
    ASSERT_TRUE(publisher);
    for (int i = 0; i < kMessages; ++i) {
      std::string message = std::to_string(i) + ":" + body;
      ASSERT_TRUE(publisher->SendText(message));
    }
  });
  int received = 0;
  bool inOrder = true;
  while (received < kMessages) {
    auto message = fast->Receive(10s);
    if (!message) break;
    inOrder = inOrder && message->rfind(std::to_string(received) + ":", 0) == 0;
    ++received;
  }
  publish.join();
  EXPECT_EQ(received, kMessages);
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(log.WaitFor("error sending websocket message ")) << log.Contents();
  EXPECT_NE(log.Contents().find("subscriber of type \"news\" took"), std::string::npos)
      << log.Contents().substr(0, 300);
  trickling = false;
  trickle.join();
}

TEST(SlowSubscriberTest, LargeMessageAtModestRateArrivesWholeAndConnectionStays) {
  // The message takes several write bounds to go out: progress, not
  // completion, is what keeps the subscriber.
  server::ServerOptions options;
  options.interval = 0ns;
  options.writeTimeLimit = 1s;
  LiveServer server(options);
  LogCapture log;

  auto subscriber = WsClient::Connect(server.port(), "/receive/big", nullptr, 5s, 64 * 1024);
  auto publisher = WsClient::Connect(server.port(), "/send/big");
  ASSERT_TRUE(subscriber && publisher);
  constexpr size_t kSize = 16 * 1024 * 1024;
  std::string message(kSize, 'm');
  message[kSize - 1] = 'z';
  ASSERT_TRUE(publisher->SendText(message));
  // About 4 MB/s: 64 KiB every 16 ms.
  std::string got = ReadPaced(*subscriber, 10 + kSize, 64 * 1024, 16ms);
  ASSERT_EQ(got.size(), 10 + kSize);
  EXPECT_EQ(static_cast<uint8_t>(got[0]), 0x81);
  EXPECT_EQ(got.substr(10), message);

  ASSERT_TRUE(publisher->SendText("after"));
  auto next = subscriber->ReceiveRawFrame(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, "after");
  EXPECT_EQ(log.Contents().find("error sending websocket message"), std::string::npos);
}

TEST(SlowSubscriberTest, SteadyReaderAboveTheFloorIsNeverCutWhileTheKernelHoldsMegabytes) {
  // A reader well above the floor, behind a send buffer of megabytes: the
  // socket takes nothing more from the server for seconds at a time while
  // the peer drains what the kernel holds. What the peer takes, not what
  // the socket takes from us, decides.
  server::ServerOptions options;
  options.interval = 0ns;
  options.writeTimeLimit = 3s;
  options.minWriteRate = 16 * 1024;
  LiveServer server(options);
  LogCapture log;

  auto subscriber = WsClient::Connect(server.port(), "/receive/big");
  auto publisher = WsClient::Connect(server.port(), "/send/big");
  ASSERT_TRUE(subscriber && publisher);
  constexpr size_t kSize = 16 * 1024 * 1024;
  std::string message(kSize, 's');
  message[kSize - 1] = 'z';
  ASSERT_TRUE(publisher->SendText(message));
  // 160 KiB/s, ten times the floor, for three spans.
  constexpr size_t kSteady = 1440 * 1024;
  std::string got = ReadPaced(*subscriber, kSteady, 16 * 1024, 100ms);
  ASSERT_EQ(got.size(), kSteady) << log.Contents().substr(0, 300);
  got += ReadPaced(*subscriber, 10 + kSize - kSteady, 256 * 1024, 0ms);
  ASSERT_EQ(got.size(), 10 + kSize) << log.Contents().substr(0, 300);
  EXPECT_EQ(got.substr(10), message);
  EXPECT_EQ(log.Contents().find("error sending websocket message"), std::string::npos)
      << log.Contents().substr(0, 300);
}

TEST(MessageSizeTest, OversizedMessagesAreRefusedFromTheirHeader) {
  server::ServerOptions options;
  options.interval = 0ns;
  options.maxMessageSize = 1024 * 1024;
  LiveServer server(options);
  LogCapture log;

  struct Case {
    const char* name;
    const char* target;
    bool endlessContinuations;
    const char* logged;
  };
  const Case cases[] = {
      {"publisher, one frame of 2^40 bytes", "/send/news", false,
       "message of 1099511627776 bytes exceeds the limit of 1048576 bytes"},
      {"subscriber, one frame of 2^40 bytes", "/receive/other", false,
       "subscriber message of type \"other\": message of 1099511627776 bytes"},
      // The 17th frame of 64 KiB crosses 1 MiB: refused at its header.
      {"publisher, endless 64 KiB continuations", "/send/news", true,
       "message of 1114112 bytes exceeds the limit of 1048576 bytes"},
  };
  auto subscriber = WsClient::Connect(server.port(), "/receive/news");
  auto goodPublisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_TRUE(subscriber && goodPublisher);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = WsClient::Connect(server.port(), c.target);
    ASSERT_TRUE(bad);
    if (!c.endlessContinuations) {
      WriteRaw(*bad, ClientHeader(0x81, uint64_t{1} << 40) + std::string(1024, 'a'));
    } else {
      const std::string chunk(64 * 1024, 'c');
      bool ok = WriteRaw(*bad, ClientHeader(0x01, chunk.size()) + chunk);
      // Stops at the first failed write; the server ends it well before.
      for (int i = 0; ok && i < 256; ++i)
        ok = WriteRaw(*bad, ClientHeader(0x00, chunk.size()) + chunk);
    }
    EXPECT_EQ(AwaitCloseFrame(*bad), std::optional<uint16_t>(1009));
    EXPECT_TRUE(log.WaitFor(c.logged)) << log.Contents();

    const std::string marker = std::string("still here after ") + c.name;
    ASSERT_TRUE(goodPublisher->SendText(marker));
    EXPECT_EQ(subscriber->Receive(), marker);  // nothing of the refused message
  }
}

TEST(LivenessTest, SilentPeersAreClosedAndAnsweringOnesStay) {
  server::ServerOptions options;
  options.pingAfter = 300ms;
  options.closeAfter = 1s;
  LiveServer server(options);
  LogCapture log;

  // Silent: never read, so never answer a ping.
  auto silentSubscriber = WsClient::Connect(server.port(), "/receive/quiet");
  auto silentPublisher = WsClient::Connect(server.port(), "/send/quiet");
  // Answering: reading, and the client answers pings while it reads.
  auto liveSubscriber = WsClient::Connect(server.port(), "/receive/loud");
  auto livePublisher = WsClient::Connect(server.port(), "/send/loud");
  ASSERT_TRUE(silentSubscriber && silentPublisher && liveSubscriber && livePublisher);

  std::thread liveReader([&] { EXPECT_FALSE(livePublisher->Receive(2500ms)); });
  EXPECT_FALSE(liveSubscriber->Receive(2500ms));
  liveReader.join();
  EXPECT_FALSE(liveSubscriber->closed());
  EXPECT_FALSE(livePublisher->closed());

  EXPECT_TRUE(
      log.WaitFor("closing websocket connection of subscriber of type \"quiet\": nothing heard"))
      << log.Contents();
  EXPECT_TRUE(
      log.WaitFor("closing websocket connection of publisher of type \"quiet\": nothing heard"))
      << log.Contents();
  EXPECT_EQ(log.Contents().find("type \"loud\""), std::string::npos) << log.Contents();
  // The silent ones got a ping (a control frame, never a data message) and
  // then the end of the connection.
  for (WsClient* silent : {silentSubscriber.get(), silentPublisher.get()}) {
    auto ping = silent->ReceiveRawFrame(5s);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode, 9);
    EXPECT_FALSE(silent->ReceiveRawFrame(5s));
  }
  // The live subscriber still receives.
  ASSERT_TRUE(livePublisher->SendText("hello"));
  EXPECT_EQ(liveSubscriber->Receive(), "hello");
}

// One timer serves every connection: each is still pinged and closed on its
// own silence, not on that of the connection due before it.
TEST(LivenessTest, EachConnectionIsTimedFromItsOwnSilence) {
  server::ServerOptions options;
  options.pingAfter = 500ms;
  options.closeAfter = 2s;
  LiveServer server(options);
  LogCapture log;

  auto early = WsClient::Connect(server.port(), "/receive/early");
  ASSERT_TRUE(early);
  auto ping = early->ReceiveRawFrame(5s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, 9);
  // Joins half a second or more after the first, once that one is pinged.
  auto late = WsClient::Connect(server.port(), "/receive/late");
  ASSERT_TRUE(late);

  EXPECT_TRUE(log.WaitFor("subscriber of type \"early\": nothing heard")) << log.Contents();
  EXPECT_EQ(log.Contents().find("type \"late\""), std::string::npos) << log.Contents();
  auto latePing = late->ReceiveRawFrame(5s);
  ASSERT_TRUE(latePing);
  EXPECT_EQ(latePing->opcode, 9);
  EXPECT_TRUE(log.WaitFor("subscriber of type \"late\": nothing heard")) << log.Contents();
  EXPECT_FALSE(late->ReceiveRawFrame(5s));
}

TEST(RegistryTest, RefusedRequestsOnRandomTypesLeaveNothingBehind) {
  LogCapture log;  // one line per refused upgrade
  // Ten thousand requests from one address as fast as it can: not paced by
  // address, every refusal logged, so that what is checked is the registry.
  server::ServerOptions options;
  options.addressHandshakes = 0;
  options.refusalLogRate = 0;
  LiveServer server(options);
  auto keeper = WsClient::Connect(server.port(), "/receive/kept");
  ASSERT_TRUE(keeper);
  auto registered = [&] {
    return server.OnServerThread(
        [&] { return server.server().dispatcher().TEST_RegisteredTypes(); });
  };
  // The session registers its type on the server's thread just after the
  // handshake: wait for it.
  PollUntil([&] { return registered() == 1u; }, 10s, 1ms);
  ASSERT_EQ(registered(), 1u);

  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 random(t);
      for (int i = 0; i < kPerThread; ++i) {
        std::string type = std::to_string(random()) + std::string(200, 'r');
        HttpAnswer answer =
            RawHttpExchange(server.port(), "GET /receive/" + type +
                                               " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        if (answer.status == 400) ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refused, kThreads * kPerThread);
  // A refused session's answer can reach its client before the dispatcher
  // has taken its registration; once a session has logged its refusal the
  // registration is in, and only its deregistration is still on the way.
  auto refusalsLogged = [&] { return Count(log.Contents(), "websocket upgrade error"); };
  PollUntil([&] { return refusalsLogged() == size_t{kThreads * kPerThread}; }, 30s, 10ms);
  PollUntil([&] { return registered() == 1u; }, 10s, 1ms);
  EXPECT_EQ(registered(), 1u);
}

TEST(AuthLimitsTest, AnExchangeWithoutAnswerEndsAtTheTimeLimit) {
  LocalHttpService service([](const HttpRequestRecord&) {
    HttpReply reply;
    reply.delay = 20s;
    return reply;
  });
  asio::io_context io;
  net::AuthDecision decision{false, 0, ""};
  net::AuthLimits limits = server::AuthLimitsOf({});
  limits.timeLimit = 300ms;
  asio::co_spawn(io, net::Authenticate(service.url("/auth"), "a=1", limits),
                 [&](std::exception_ptr, net::AuthDecision got) { decision = got; });
  io.run();
  EXPECT_FALSE(decision.admitted);
  EXPECT_EQ(decision.status, 401u);
  EXPECT_EQ(decision.text, "Post \"" + service.url("/auth") + "\": no answer within 0.3 seconds");
}

TEST(AuthLimitsTest, ExchangesInFlightAreBoundedAndTheRestWaitTheirTurn) {
  std::mutex mutex;
  int inFlight = 0;
  int most = 0;
  LocalHttpService service([&](const HttpRequestRecord&) {
    {
      std::lock_guard lock(mutex);
      most = std::max(most, ++inFlight);
    }
    std::this_thread::sleep_for(150ms);
    {
      std::lock_guard lock(mutex);
      --inFlight;
    }
    return HttpReply{};
  });
  asio::io_context io;
  net::AuthSlots slots(io.get_executor(), 2);
  int admitted = 0;
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(io,
                   net::Authenticate(service.url("/auth"), "a=1", server::AuthLimitsOf({}), &slots),
                   [&](std::exception_ptr, net::AuthDecision got) { admitted += got.admitted; });
  }
  io.run();
  EXPECT_EQ(admitted, 6);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(slots.inUse(), 0u);
}

}  // namespace
}  // namespace quivane::testing
