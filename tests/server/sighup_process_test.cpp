// SIGHUP on the real binary: the log file is opened anew (logrotate moves it
// away, then signals), with TLS the certificate pair is read again too, and
// neither ends the server nor any connection.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/tls_ws_client.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

// A subscriber and a publisher of one type over ws:// or wss://.
struct Pair {
  std::unique_ptr<WsClient> plainSubscriber, plainPublisher;
  std::unique_ptr<TlsWsClient> tlsSubscriber, tlsPublisher;

  bool Connect(uint16_t port, const std::string& authority) {
    if (authority.empty()) {
      plainSubscriber = WsClient::Connect(port, "/receive/rotation");
      plainPublisher = WsClient::Connect(port, "/send/rotation");
      return plainSubscriber && plainPublisher;
    }
    tlsSubscriber = TlsWsClient::Connect(port, "/receive/rotation", authority);
    tlsPublisher = TlsWsClient::Connect(port, "/send/rotation", authority);
    return tlsSubscriber && tlsPublisher;
  }
  // Publishes `text` and returns what the subscriber got.
  std::optional<std::string> RoundTrip(const std::string& text) {
    if (plainPublisher) {
      if (!plainPublisher->SendText(text)) return std::nullopt;
      return plainSubscriber->Receive(10s);
    }
    if (!tlsPublisher->SendText(text)) return std::nullopt;
    return tlsSubscriber->Receive(10s);
  }
};

TEST(SighupTest, ReopensTheLogFileWhileConnectionsStayUp) {
  TempDir dir{"quivane-sighup"};
  TestPki pki;
  pki.WriteAuthority(dir / "ca.pem");
  pki.WriteServerPair(dir / "server.pem", dir / "server.key");
  const struct {
    const char* name;
    std::vector<std::string> flags;
    std::string authority;  // empty: ws://
    std::vector<std::string> lines;
  } cases[] = {
      {"plain", {"-i", "0"}, "", {"received SIGHUP; log file reopened"}},
      {"tls",
       {"-i", "0", "--tlscert", dir / "server.pem", "--tlskey", dir / "server.key"},
       dir / "ca.pem",
       {"received SIGHUP; log file reopened", "received SIGHUP; TLS certificate reloaded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.flags);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
    Pair pair;
    ASSERT_TRUE(pair.Connect(server.port(), c.authority)) << server.Log();
    ASSERT_EQ(pair.RoundTrip("before"), "before");

    // What logrotate does: move the file away, then signal.
    const std::filesystem::path rotated = server.logPath().string() + ".1";
    std::filesystem::rename(server.logPath(), rotated);
    server.Signal(SIGHUP);
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(server.WaitForLog(line)) << server.Log();
    }
    // The lines after the signal are in the new file alone, in order.
    const std::string fresh = ReadFile(server.logPath());
    ASSERT_NE(fresh.find(c.lines.back()), std::string::npos) << fresh;
    EXPECT_LE(fresh.find(c.lines.front()), fresh.find(c.lines.back())) << fresh;
    const std::string old = ReadFile(rotated);
    EXPECT_NE(old.find("Listening on"), std::string::npos) << old;
    EXPECT_EQ(old.find("SIGHUP"), std::string::npos) << old;

    // Still serving, on the connections made before and on new ones.
    EXPECT_EQ(pair.RoundTrip("after"), "after");
    Pair late;
    ASSERT_TRUE(late.Connect(server.port(), c.authority)) << server.Log();
    EXPECT_EQ(late.RoundTrip("late"), "late");
    EXPECT_EQ(server.WaitForExit(0s), -1) << server.Log();
  }
}

}  // namespace
}  // namespace quivane::testing
