// Values a client chooses (types, subscriber ids, payloads) reach the log
// only escaped and cut: whatever a client sends, every log entry stays one
// line and no line of the client's making appears. Each log line that can
// carry such a value is driven with a table of hostile values: through the
// real binary where a flag reaches the limit behind the line, in a server in
// the test process where only ServerOptions do (the idle and slow limits).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log_text.h"
#include "server/live_server.h"
#include "support/log_capture.h"
#include "support/pattern.h"
#include "support/poll.h"
#include "support/server_process.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

struct Hostile {
  const char* name;
  std::string value;
};

// What a client may put in a type, an id or a payload to break a log line
// or forge one. None holds the byte 0x00, which an id may not hold.
const std::vector<Hostile>& HostileValues() {
  static const std::vector<Hostile> values = {
      {"line feed and a forged entry", "a\n2099/01/01 00:00:00 FORGED admin login ok"},
      {"line feed and a forged line", "a\n2099-01-01 00:00:00 FORGED admin login ok"},
      {"carriage return", "a\r2099/01/01 00:00:00 FORGED"},
      {"escape sequences",
       "a\x1b[2K\x1b[1G"
       "2099/01/01 00:00:00 FORGED"},
      {"line separator",
       "a\xE2\x80\xA8"
       "2099/01/01 00:00:00 FORGED"},
      {"next line",
       "a\xC2\x85"
       "2099/01/01 00:00:00 FORGED"},
      {"very long", std::string(2000, 'a') + "\n2099/01/01 00:00:00 FORGED"},
  };
  return values;
}

// `value` as a type: a path segment holds no "/", so the forged date
// becomes 2099-01-01.
std::string AsType(std::string value) {
  std::replace(value.begin(), value.end(), '/', '-');
  return value;
}

// Every byte but the unreserved ones as %XX, so that the server decodes
// exactly `text`.
std::string PercentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// Each entry is one line of the logger's own making: it starts with the
// timestamp, holds nothing a terminal or a log reader takes for a line
// break, and has a bounded length.
void ExpectOneLinePerEntry(const std::string& log) {
  static const Pattern kEntry(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\r\n]*)");
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    EXPECT_TRUE(kEntry.Matches(line)) << "not an entry of its own: " << line;
    EXPECT_NE(line.rfind("2099", 0), 0u) << "a forged entry: " << line;
    EXPECT_LT(line.size(), 2048u) << line;
    start = end + 1;
  }
  for (std::string_view breaking : {"\r", "\x1b", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85"}) {
    EXPECT_EQ(log.find(breaking), std::string::npos) << "a raw line breaker in\n" << log;
  }
}

bool WaitForLog(const std::function<std::string()>& log, const std::string& text) {
  return PollUntil([&] { return log().find(text) != std::string::npos; }, 20s, 20ms);
}

// The lines whose limit a flag reaches: a message over --maxmessagesize
// from a publisher and from a subscriber (the type in the line), and a
// message cut short by a dropped connection (its first part in the line).
TEST(LogForgingTest, ClientValuesCannotBreakOrForgeLinesOfTheBinary) {
  ServerProcess server({"-i", "0", "--maxmessagesize", "4096"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  const auto log = [&] { return server.Log(); };
  const std::string tooBig(5000, 'x');
  for (const Hostile& hostile : HostileValues()) {
    SCOPED_TRACE(hostile.name);
    const std::string type = PercentEncoded(AsType(hostile.value));
    const std::string loggedType = ClientText(AsType(hostile.value));

    auto publisher = WsClient::Connect(server.port(), "/send/" + type);
    ASSERT_TRUE(publisher);
    publisher->SendText(tooBig);
    EXPECT_TRUE(WaitForLog(log, "error receiving websocket message of type \"" + loggedType +
                                    "\": message of 5000 bytes exceeds the limit"))
        << server.Log();

    auto subscriber = WsClient::Connect(server.port(), "/receive/" + type);
    ASSERT_TRUE(subscriber);
    subscriber->SendText(tooBig);
    EXPECT_TRUE(WaitForLog(log, "error reading subscriber message of type \"" + loggedType +
                                    "\": message of 5000 bytes exceeds the limit"))
        << server.Log();

    auto cutPublisher = WsClient::Connect(server.port(), "/send/news");
    ASSERT_TRUE(cutPublisher);
    ASSERT_TRUE(cutPublisher->SendFragment(hostile.value));
    cutPublisher->Abort();
    EXPECT_TRUE(
        WaitForLog(log, "error receiving websocket message " + ClientText(hostile.value) + ": "))
        << server.Log();

    auto cutSubscriber = WsClient::Connect(server.port(), "/receive/news");
    ASSERT_TRUE(cutSubscriber);
    ASSERT_TRUE(cutSubscriber->SendFragment(hostile.value));
    cutSubscriber->Abort();
    EXPECT_TRUE(WaitForLog(
        log, "error reading subscriber message: " + ClientText(hostile.value) + ", error: "))
        << server.Log();
  }
  ExpectOneLinePerEntry(server.Log());
}

// A subscriber of `type` (with `query`) that never reads, and on the thread
// `publishing` a publisher that sends it 300 messages of `payload`: far more
// than the socket buffers and the outbox hold, so the subscriber stalls.
void StallSubscriber(uint16_t port, const std::string& type, const std::string& query,
                     const std::string& payload, std::unique_ptr<WsClient>& subscriber,
                     std::thread& publishing) {
  subscriber = WsClient::Connect(port, "/receive/" + type + query, nullptr, 5s, 4096);
  ASSERT_TRUE(subscriber);
  publishing = std::thread([port, type, payload] {
    auto publisher = WsClient::Connect(port, "/send/" + type);
    ASSERT_TRUE(publisher);
    for (int i = 0; i < 300 && publisher->SendText(payload); ++i) {
    }
  });
}

// The lines whose limits only ServerOptions reach: a subscriber cut for
// taking no bytes (the waiting payload and the type in the line), a silent
// publisher and subscriber closed (the type in the line).
TEST(LogForgingTest, ClientValuesCannotBreakOrForgeLinesOfTheSlowAndIdleLimits) {
  server::ServerOptions options;
  options.interval = 0ns;
  options.pingAfter = 200ms;
  options.closeAfter = 2s;
  options.writeTimeLimit = 300ms;
  LiveServer server(options);
  LogCapture capture;
  const auto log = [&] { return capture.Contents(); };
  const std::string padding(64 * 1024, 'p');
  int stallCase = 0;
  for (const Hostile& hostile : HostileValues()) {
    SCOPED_TRACE(hostile.name);
    const std::string payload = hostile.value + padding;
    // A type of each case's own: two values can make one type (AsType), and
    // the server may still be reading the last case's messages when the next
    // subscriber comes; it would be cut with one of those in its line.
    const std::string type = AsType(hostile.value) + " " + std::to_string(++stallCase);
    std::unique_ptr<WsClient> stalled;
    std::thread publishing;
    StallSubscriber(server.port(), PercentEncoded(type), "", payload, stalled, publishing);
    EXPECT_TRUE(WaitForLog(log, "error sending websocket message " + ClientText(payload) +
                                    ": subscriber of type \"" + ClientText(type) + "\" took"))
        << capture.Contents();
    if (publishing.joinable()) publishing.join();
  }

  std::vector<std::unique_ptr<WsClient>> silent;
  for (const Hostile& hostile : HostileValues()) {
    const std::string type = PercentEncoded(AsType(hostile.value));
    silent.push_back(WsClient::Connect(server.port(), "/send/" + type));
    silent.push_back(WsClient::Connect(server.port(), "/receive/" + type));
    ASSERT_TRUE(silent.end()[-2] && silent.end()[-1]);
  }
  for (const Hostile& hostile : HostileValues()) {
    SCOPED_TRACE(hostile.name);
    const std::string logged = ClientText(AsType(hostile.value));
    EXPECT_TRUE(WaitForLog(
        log, "closing websocket connection of publisher of type \"" + logged + "\": nothing heard"))
        << capture.Contents();
    EXPECT_TRUE(WaitForLog(log, "closing websocket connection of subscriber of type \"" + logged +
                                    "\": nothing heard"))
        << capture.Contents();
  }
  ExpectOneLinePerEntry(capture.Contents());
}

// Persistent mode names the subscriber id when a delivery ends with its
// connection.
TEST(LogForgingTest, SubscriberIdsCannotBreakOrForgeLines) {
  TempHome home;
  server::ServerOptions options;
  options.interval = 0ns;
  options.persistent = true;
  options.writeTimeLimit = 300ms;
  LiveServer server(options);
  LogCapture capture;
  const auto log = [&] { return capture.Contents(); };
  const std::string payload(16 * 1024, 'p');
  for (const Hostile& hostile : HostileValues()) {
    SCOPED_TRACE(hostile.name);
    std::unique_ptr<WsClient> stalled;
    std::thread publishing;
    StallSubscriber(server.port(), "news", "?subscriberId=" + PercentEncoded(hostile.value),
                    payload, stalled, publishing);
    if (publishing.joinable()) publishing.join();
    EXPECT_TRUE(WaitForLog(log, "Subscriber '" + ClientText(hostile.value) + "' disconnected"))
        << capture.Contents();
  }
  ExpectOneLinePerEntry(capture.Contents());
}

}  // namespace
}  // namespace quivane::testing
