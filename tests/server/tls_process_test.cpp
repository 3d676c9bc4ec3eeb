// TLS on the main port, on the real binary, with an authority and
// certificates made by the test: a pair that cannot be used ends the start
// with its reason, an expired one too unless allowed, and one out of its
// validity or about to end is named in a warning (and its end in a metric);
// clients that trust the authority exchange messages, and refuse an expired
// or foreign certificate; plain HTTP to the port harms nothing; a burst of
// messages arrives whole; a client resumes its session on reconnect; SIGHUP
// swaps the pair while connections carry traffic, and refuses an expired
// one; after the handshake, key updates either way keep messages flowing,
// close_notify goes both ways, and a record the server cannot take ends the
// connection with the alert that says why.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/live_server.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/tls_ws_client.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaces the pair at the paths the server was given, each file at once
// (as a renewal tool does), so the server never reads half a file.
void SwapInPair(const TestPki& pki, const TempDir& dir, const TestPki::Leaf& leaf) {
  pki.WriteServerPair(dir / "next.pem", dir / "next.key", leaf);
  std::filesystem::rename(dir / "next.pem", dir / "server.pem");
  std::filesystem::rename(dir / "next.key", dir / "server.key");
}

void SwapInPair(const TestPki& pki, const TempDir& dir, const std::string& commonName) {
  TestPki::Leaf leaf;
  leaf.commonName = commonName;
  SwapInPair(pki, dir, leaf);
}

TestPki::Leaf ValidFor(std::chrono::hours notBefore, std::chrono::hours notAfter,
                       const std::string& commonName = "localhost") {
  TestPki::Leaf leaf;
  leaf.commonName = commonName;
  leaf.notBefore = notBefore;
  leaf.notAfter = notAfter;
  return leaf;
}

// Seconds since 1970 at `from` from now.
double UnixTimeIn(std::chrono::hours from) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                 (std::chrono::system_clock::now() + from).time_since_epoch())
                                 .count());
}

// Reads what `client` has, without waiting for a message, until `count`
// key updates have come from the server: the server answers a key update
// as it reads it, which for a subscriber may come after the messages that
// followed it.
bool KeyUpdatesCome(TlsWsClient& client, int count) {
  return PollUntil(
      [&] {
        client.Receive(0ms);
        return client.KeyUpdatesReceived() >= count;
      },
      10s);
}

constexpr const char* kExpiryMetric = "quivane_tls_certificate_expiry_timestamp_seconds";
constexpr std::chrono::hours kDay{24};

struct TlsFiles {
  TempDir dir{"quivane-tls"};
  TestPki pki;
  TlsFiles() {
    pki.WriteAuthority(dir / "ca.pem");
    pki.WriteServerPair(dir / "server.pem", dir / "server.key");
  }
  std::vector<std::string> Flags() const {
    // Four I/O threads: handshakes, reloads and writes on each.
    return {"-i",        "0",
            "--threads", "4",
            "--tlscert", dir / "server.pem",
            "--tlskey",  dir / "server.key"};
  }
};

TEST(TlsStartTest, AnUnusablePairEndsTheStartWithItsReason) {
  TlsFiles files;
  TestPki other("Other CA");
  other.WriteServerPair(files.dir / "other.pem", files.dir / "other.key");
  WriteText(files.dir / "garbage.pem", "not a certificate\n");
  const std::string cert = files.dir / "server.pem";
  const std::string key = files.dir / "server.key";
  const struct {
    const char* name;
    std::vector<std::string> flags;
    std::string reason;
  } cases[] = {
      {"key of another pair",
       {"--tlscert", cert, "--tlskey", files.dir / "other.key"},
       "does not match the certificate"},
      {"certificate file missing",
       {"--tlscert", files.dir / "none.pem", "--tlskey", key},
       "No such file or directory"},
      {"certificate not PEM",
       {"--tlscert", files.dir / "garbage.pem", "--tlskey", key},
       "tls certificate " + files.dir / "garbage.pem"},
      {"key not PEM",
       {"--tlscert", cert, "--tlskey", files.dir / "garbage.pem"},
       "tls key " + files.dir / "garbage.pem" + ": no unencrypted PEM private key in it"},
      {"key without certificate", {"--tlskey", key}, "needs both --tlscert and --tlskey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.flags);
    EXPECT_EQ(server.WaitForExit(30s), 1) << server.Log();
    EXPECT_NE(server.Log().find(c.reason), std::string::npos) << server.Log();
    EXPECT_EQ(server.Log().find("Listening on"), std::string::npos) << server.Log();
  }
}

TEST(TlsStartTest, ACertificateOutOfItsValidityIsRefusedOrNamedInAWarning) {
  TlsFiles files;
  const std::string cert = files.dir / "server.pem";
  const struct {
    const char* name;
    TestPki::Leaf leaf;
    std::vector<std::string> flags;
    std::string line;  // in the log; empty: no warning at all
    bool starts;
  } cases[] = {
      {"expired",
       ValidFor(-60 * kDay, -kDay),
       {},
       "tls certificate " + cert + " expired on ",
       false},
      {"expired, allowed",
       ValidFor(-60 * kDay, -kDay),
       {"--tlsallowexpired"},
       "warning: tls certificate " + cert + " expired on ",
       true},
      {"not yet valid", ValidFor(kDay, 30 * kDay), {}, "is not valid before", true},
      {"ends within two weeks", ValidFor(-kDay, 5 * kDay), {}, "expires on ", true},
      {"valid for a month", ValidFor(-kDay, 30 * kDay), {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files.pki.WriteServerPair(cert, files.dir / "server.key", c.leaf);
    std::vector<std::string> flags = files.Flags();
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    flags.insert(flags.end(), {"--metricsaddr", "127.0.0.1:0"});
    ServerProcess server(flags);
    if (!c.starts) {
      EXPECT_EQ(server.WaitForExit(30s), 1) << server.Log();
      EXPECT_NE(server.Log().find(c.line), std::string::npos) << server.Log();
      EXPECT_NE(server.Log().find("--tlsallowexpired"), std::string::npos) << server.Log();
      EXPECT_EQ(server.Log().find("Listening on"), std::string::npos) << server.Log();
      continue;
    }
    ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
    const uint16_t metricsPort = server.WaitForMetricsPort();
    ASSERT_NE(metricsPort, 0) << server.Log();
    if (c.line.empty()) {
      EXPECT_EQ(server.Log().find("warning"), std::string::npos) << server.Log();
    } else {
      EXPECT_NE(server.Log().find("warning: tls certificate " + cert), std::string::npos)
          << server.Log();
      EXPECT_NE(server.Log().find(c.line), std::string::npos) << server.Log();
    }
    ASSERT_TRUE(server.WaitForLog("Serving metrics")) << server.Log();
    EXPECT_NEAR(ScrapeMetric(metricsPort, kExpiryMetric), UnixTimeIn(c.leaf.notAfter), 120);
  }
}

TEST(TlsStartTest, AWarningOfTheCertificatesEndIsRepeatedWhileTheServerRuns) {
  TlsFiles files;
  SwapInPair(files.pki, files.dir, ValidFor(-kDay, 2 * kDay));
  LogCapture log;
  server::ServerOptions options;
  options.tlsCert = files.dir / "server.pem";
  options.tlsKey = files.dir / "server.key";
  options.tlsExpiryCheck = 20ms;  // daily by default
  LiveServer server(options);
  // The start's warning, then one per check.
  auto warnings = [&] {
    const std::string text = log.Contents();
    size_t count = 0;
    for (size_t at = text.find("expires on"); at != std::string::npos;
         at = text.find("expires on", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_TRUE(PollUntil([&] { return warnings() >= 3; }, 10s)) << log.Contents();
}

TEST(TlsTest, AReloadChecksTheNewCertificatesValidity) {
  TlsFiles files;
  const std::string authority = files.dir / "ca.pem";
  SwapInPair(files.pki, files.dir, ValidFor(-kDay, 30 * kDay, "first"));
  std::vector<std::string> flags = files.Flags();
  flags.insert(flags.end(), {"--metricsaddr", "127.0.0.1:0"});
  ServerProcess server(flags);
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  const uint16_t metricsPort = server.WaitForMetricsPort();
  ASSERT_NE(metricsPort, 0) << server.Log();

  // An expired pair is refused; the one in use stays, and so does its metric.
  SwapInPair(files.pki, files.dir, ValidFor(-60 * kDay, -kDay, "expired"));
  server.Signal(SIGHUP);
  EXPECT_TRUE(
      server.WaitForLog("received SIGHUP; keeping the TLS certificate in use: tls "
                        "certificate " +
                        files.dir / "server.pem" + " expired on "))
      << server.Log();
  EXPECT_NEAR(ScrapeMetric(metricsPort, kExpiryMetric), UnixTimeIn(30 * kDay), 120);
  std::string error;
  auto client = TlsWsClient::Connect(server.port(), "/receive/news", authority, &error);
  ASSERT_TRUE(client) << error;
  EXPECT_EQ(client->PeerCommonName(), "first");

  // One about to end is taken, with a warning.
  SwapInPair(files.pki, files.dir, ValidFor(-kDay, 5 * kDay, "soon"));
  server.Signal(SIGHUP);
  EXPECT_TRUE(server.WaitForLog("received SIGHUP; TLS certificate reloaded")) << server.Log();
  EXPECT_NE(
      server.Log().find("warning: tls certificate " + files.dir / "server.pem" + " expires on "),
      std::string::npos)
      << server.Log();
  EXPECT_NEAR(ScrapeMetric(metricsPort, kExpiryMetric), UnixTimeIn(5 * kDay), 120);
  client = TlsWsClient::Connect(server.port(), "/receive/news", authority, &error);
  ASSERT_TRUE(client) << error;
  EXPECT_EQ(client->PeerCommonName(), "soon");
}

TEST(TlsTest, AClientResumesItsSessionOnReconnectAcrossAReload) {
  TlsFiles files;
  const std::string authority = files.dir / "ca.pem";
  ServerProcess server(files.Flags());
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  ServerProcess other(files.Flags());  // its own ticket keys
  ASSERT_TRUE(other.WaitUntilListening()) << other.Log();
  std::string error;
  auto first = TlsWsClient::Connect(server.port(), "/receive/back", authority, &error);
  ASSERT_TRUE(first) << error;
  EXPECT_FALSE(first->SessionReused());
  const std::shared_ptr<SSL_SESSION> session = first->Session();
  ASSERT_TRUE(session);
  first.reset();

  auto publisher = TlsWsClient::Connect(server.port(), "/send/back", authority, &error);
  ASSERT_TRUE(publisher) << error;
  const struct {
    const char* name;
    bool reload;  // SIGHUP with a new pair first
    bool otherServer;
    bool reused;
  } cases[] = {
      {"reconnect", false, false, true},
      {"after a reload", true, false, true},
      {"another server: a full handshake", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reload) {
      SwapInPair(files.pki, files.dir, "renewed");
      server.Signal(SIGHUP);
      ASSERT_TRUE(server.WaitForLog("TLS certificate reloaded")) << server.Log();
    }
    const uint16_t port = c.otherServer ? other.port() : server.port();
    auto again = TlsWsClient::Connect(port, "/receive/back", authority, &error, session);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->SessionReused(), c.reused);
    // A fresh ticket every time, for clients that use each one once (as
    // browsers do): their next reconnect resumes too. (It came before the
    // answer to the upgrade.)
    EXPECT_EQ(again->TicketsReceived(), 1);
    if (c.otherServer) continue;
    ASSERT_TRUE(publisher->SendText(c.name));
    EXPECT_EQ(again->Receive(), c.name);
  }
}

TEST(TlsTest, ClientsTrustOnlyAValidCertificateOfTheirAuthority) {
  TlsFiles files;
  TestPki other("Other CA");
  other.WriteAuthority(files.dir / "other-ca.pem");
  TestPki::Leaf expired;
  expired.notBefore = -std::chrono::hours(24 * 60);
  expired.notAfter = -std::chrono::hours(24);
  files.pki.WriteServerPair(files.dir / "expired.pem", files.dir / "expired.key", expired);
  const struct {
    const char* name;
    std::string cert, key, authority;
    std::string refusal;  // empty: the connection is made
  } cases[] = {
      {"valid", files.dir / "server.pem", files.dir / "server.key", files.dir / "ca.pem", ""},
      {"expired", files.dir / "expired.pem", files.dir / "expired.key", files.dir / "ca.pem",
       "certificate has expired"},
      {"another authority", files.dir / "server.pem", files.dir / "server.key",
       files.dir / "other-ca.pem", "self-signed certificate in certificate chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // (Allowed to start with the expired one: the clients' refusal is what
    // this test is about.)
    ServerProcess server({"-i", "0", "--tlscert", c.cert, "--tlskey", c.key, "--tlsallowexpired"});
    ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
    std::string error;
    auto subscriber = TlsWsClient::Connect(server.port(), "/receive/news", c.authority, &error);
    if (!c.refusal.empty()) {
      EXPECT_EQ(subscriber, nullptr);
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(subscriber) << error;
    EXPECT_EQ(subscriber->PeerCommonName(), "localhost");
    auto publisher = TlsWsClient::Connect(server.port(), "/send/news", c.authority, &error);
    ASSERT_TRUE(publisher) << error;
    const std::string large(1 << 20, 'x');
    for (const std::string& message : {std::string("over tls"), large}) {
      ASSERT_TRUE(publisher->SendText(message));
      auto got = subscriber->Receive(10s);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), message.size());
      EXPECT_EQ(*got, message);
    }
  }
}

TEST(TlsTest, PlainTrafficToTheTlsPortIsClosedAndTlsClientsAreServedOn) {
  TlsFiles files;
  ServerProcess server(files.Flags());
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  // An upgrade in the clear and a plain request: closed without an answer.
  EXPECT_EQ(WsClient::Connect(server.port(), "/receive/news", nullptr, 2s), nullptr);
  EXPECT_EQ(RawHttpExchange(server.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").status, 0);
  std::string error;
  auto subscriber =
      TlsWsClient::Connect(server.port(), "/receive/news", files.dir / "ca.pem", &error);
  ASSERT_TRUE(subscriber) << error;
  auto publisher = TlsWsClient::Connect(server.port(), "/send/news", files.dir / "ca.pem", &error);
  ASSERT_TRUE(publisher) << error;
  ASSERT_TRUE(publisher->SendText("still here"));
  EXPECT_EQ(subscriber->Receive(), "still here");
}

TEST(TlsTest, ABurstOfMessagesArrivesWholeOverTls13) {
  TlsFiles files;
  ServerProcess server(files.Flags());
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  std::string error;
  auto subscriber =
      TlsWsClient::Connect(server.port(), "/receive/burst", files.dir / "ca.pem", &error);
  ASSERT_TRUE(subscriber) << error;
  auto publisher = TlsWsClient::Connect(server.port(), "/send/burst", files.dir / "ca.pem", &error);
  ASSERT_TRUE(publisher) << error;
  // The publisher sends each message in a record of its own, as browsers
  // and client libraries do. How many messages the server packs into one
  // record depends on how far it falls behind, so that figure is a
  // benchmark's; here every byte of every frame must come through.
  constexpr size_t kMessages = 2000;
  const std::string message(50, 'm');
  for (size_t i = 0; i < kMessages; ++i) ASSERT_TRUE(publisher->SendText(message));
  // Each message is a frame of two header bytes and its payload.
  const size_t records = subscriber->CountRecordsCarrying(kMessages * (2 + message.size()), 30s);
  ASSERT_GT(records, 0u) << "not all the messages came over TLS 1.3";
  EXPECT_LE(records, kMessages);
}

TEST(TlsTest, SighupSwapsThePairWhileConnectionsCarryTraffic) {
  TlsFiles files;
  const std::string authority = files.dir / "ca.pem";
  SwapInPair(files.pki, files.dir, "first");
  ServerProcess server(files.Flags());
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  std::string error;
  std::vector<std::unique_ptr<TlsWsClient>> subscribers;
  for (int i = 0; i < 3; ++i) {
    subscribers.push_back(TlsWsClient::Connect(server.port(), "/receive/load", authority, &error));
    ASSERT_TRUE(subscribers.back()) << error;
    EXPECT_EQ(subscribers.back()->PeerCommonName(), "first");
  }
  auto publisher = TlsWsClient::Connect(server.port(), "/send/load", authority, &error);
  ASSERT_TRUE(publisher) << error;

  // Each subscriber reads on a thread of its own until the last message,
  // checking that none is missing or out of order.
  std::atomic<bool> publishing{true};
  std::vector<int> received(subscribers.size(), 0);
  std::vector<bool> inOrder(subscribers.size(), true);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < subscribers.size(); ++i) {
    readers.emplace_back([&, i] {
      for (;;) {
        auto message = subscribers[i]->Receive(20s);
        if (!message || *message == "last") return;
        if (*message != std::to_string(received[i])) inOrder[i] = false;
        ++received[i];
      }
    });
  }
  int sent = 0;
  std::thread writer([&] {
    while (publishing) {
      if (!publisher->SendText(std::to_string(sent))) return;
      ++sent;
    }
  });

  SwapInPair(files.pki, files.dir, "second");
  server.Signal(SIGHUP);
  EXPECT_TRUE(server.WaitForLog("TLS certificate reloaded")) << server.Log();
  auto late = TlsWsClient::Connect(server.port(), "/receive/other", authority, &error);
  ASSERT_TRUE(late) << error;
  EXPECT_EQ(late->PeerCommonName(), "second");

  WriteText(files.dir / "server.key", "not a key\n");
  server.Signal(SIGHUP);
  EXPECT_TRUE(server.WaitForLog("keeping the TLS certificate in use")) << server.Log();
  late = TlsWsClient::Connect(server.port(), "/receive/other", authority, &error);
  ASSERT_TRUE(late) << error;
  EXPECT_EQ(late->PeerCommonName(), "second");

  publishing = false;
  writer.join();
  ASSERT_TRUE(publisher->SendText("last"));
  for (auto& reader : readers) reader.join();
  EXPECT_GT(sent, 0);
  for (size_t i = 0; i < subscribers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i], sent);
    EXPECT_TRUE(inOrder[i]);
    EXPECT_FALSE(subscribers[i]->closed());
  }
}

TEST(TlsTest, KeyUpdatesEitherWayKeepMessagesFlowing) {
  TlsFiles files;
  ServerProcess server(files.Flags());
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  std::string error;
  auto subscriber =
      TlsWsClient::Connect(server.port(), "/receive/keys", files.dir / "ca.pem", &error);
  ASSERT_TRUE(subscriber) << error;
  auto publisher = TlsWsClient::Connect(server.port(), "/send/keys", files.dir / "ca.pem", &error);
  ASSERT_TRUE(publisher) << error;
  // Who updates its keys before the next message, and whether it asks the
  // server to update its own: each asking must get exactly one answer, and
  // the server's records after it must open under the next keys.
  struct Update {
    bool byPublisher;
    bool askServer;
  };
  const Update updates[] = {{true, false}, {true, true},  {false, true}, {false, false},
                            {true, true},  {false, true}, {true, false}};
  int publisherAsked = 0;
  int subscriberAsked = 0;
  for (size_t i = 0; i < std::size(updates); ++i) {
    SCOPED_TRACE(i);
    TlsWsClient& client = updates[i].byPublisher ? *publisher : *subscriber;
    ASSERT_TRUE(client.UpdateKeys(updates[i].askServer));
    if (updates[i].askServer) ++(updates[i].byPublisher ? publisherAsked : subscriberAsked);
    const std::string message = "after update " + std::to_string(i);
    ASSERT_TRUE(publisher->SendText(message));
    EXPECT_EQ(subscriber->Receive(), message);
  }
  // Each asking answered once.
  EXPECT_TRUE(KeyUpdatesCome(*subscriber, subscriberAsked));
  EXPECT_EQ(subscriber->KeyUpdatesReceived(), subscriberAsked);
  EXPECT_TRUE(KeyUpdatesCome(*publisher, publisherAsked));
  EXPECT_EQ(publisher->KeyUpdatesReceived(), publisherAsked);
  EXPECT_FALSE(subscriber->closed());
  EXPECT_FALSE(publisher->closed());
}

TEST(TlsTest, EachSuiteCarriesMessagesAndKeyUpdatesInTheServersOrder) {
  TlsFiles files;
  ServerProcess server(files.Flags());
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  // What the client offers, in its order, and what the server takes.
  struct Case {
    const char* offered;
    const char* agreed;
  };
  const Case cases[] = {
      {"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
       "TLS_AES_128_GCM_SHA256"},
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    std::string error;
    auto subscriber = TlsWsClient::Connect(server.port(), "/receive/suite", files.dir / "ca.pem",
                                           &error, nullptr, c.offered);
    ASSERT_TRUE(subscriber) << error;
    auto publisher = TlsWsClient::Connect(server.port(), "/send/suite", files.dir / "ca.pem",
                                          &error, nullptr, c.offered);
    ASSERT_TRUE(publisher) << error;
    EXPECT_EQ(subscriber->CipherSuite(), c.agreed);
    ASSERT_TRUE(publisher->SendText("before"));
    EXPECT_EQ(subscriber->Receive(), "before");
    // The next keys of the suite's hash, both ways.
    ASSERT_TRUE(publisher->UpdateKeys(false));
    ASSERT_TRUE(subscriber->UpdateKeys(true));
    ASSERT_TRUE(publisher->SendText("after"));
    EXPECT_EQ(subscriber->Receive(), "after");
    EXPECT_TRUE(KeyUpdatesCome(*subscriber, 1));
    EXPECT_EQ(subscriber->KeyUpdatesReceived(), 1);
  }
}

TEST(TlsTest, CloseNotifyGoesBothWays) {
  TlsFiles files;
  ServerProcess server(files.Flags());
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  for (const char* target : {"/receive/bye", "/send/bye"}) {
    SCOPED_TRACE(target);
    std::string error;
    // The client's close_notify is answered with the server's, then the end.
    auto client = TlsWsClient::Connect(server.port(), target, files.dir / "ca.pem", &error);
    ASSERT_TRUE(client) << error;
    client->SendCloseNotify();
    EXPECT_TRUE(client->ReadToTheEnd(10s));
    // A connection the server ends (here after the client's close frame)
    // ends with its close_notify too, not with the bare end of the stream.
    client = TlsWsClient::Connect(server.port(), target, files.dir / "ca.pem", &error);
    ASSERT_TRUE(client) << error;
    ASSERT_TRUE(client->SendClose(1000));
    EXPECT_TRUE(client->ReadToTheEnd(10s));
  }
}

TEST(TlsTest, ARecordTheServerCannotTakeEndsTheConnectionWithItsAlert) {
  TlsFiles files;
  ServerProcess server(files.Flags());
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  // Records written past the client's TLS, after the handshake: the alert
  // the server answers with, as the client's OpenSSL names it.
  struct Case {
    const char* what;
    std::string record;
    const char* alert;
  };
  auto header = [](uint8_t type, size_t length) {
    return std::string{static_cast<char>(type), 3, 3, static_cast<char>(length >> 8),
                       static_cast<char>(length & 0xFF)};
  };
  const Case cases[] = {
      {"longer than any record", header(23, 16 * 1024 + 257), "alert record overflow"},
      {"handshake in the clear", header(22, 4) + std::string("\x18\x00\x00\x00", 4),
       "alert unexpected message"},
      {"not sealed under the client's key", header(23, 40) + std::string(40, 'x'),
       "alert bad record mac"},
      {"shorter than its tag", header(23, 10) + std::string(10, 'x'), "alert decode error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    auto client = TlsWsClient::Connect(server.port(), "/receive/bad", files.dir / "ca.pem", &error);
    ASSERT_TRUE(client) << error;
    const std::string reason = client->SendRawAndReadTheEnd(c.record, 10s);
    EXPECT_NE(reason.find(c.alert), std::string::npos) << reason;
  }
  // The server serves on.
  std::string error;
  auto subscriber =
      TlsWsClient::Connect(server.port(), "/receive/good", files.dir / "ca.pem", &error);
  ASSERT_TRUE(subscriber) << error;
  auto publisher = TlsWsClient::Connect(server.port(), "/send/good", files.dir / "ca.pem", &error);
  ASSERT_TRUE(publisher) << error;
  ASSERT_TRUE(publisher->SendText("still here"));
  EXPECT_EQ(subscriber->Receive(), "still here");
}

}  // namespace
}  // namespace quivane::testing
