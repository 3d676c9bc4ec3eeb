// The metrics port end to end: a real server in the process with metrics on,
// WebSocket traffic over loopback, and /metrics and /healthz read over HTTP
// as Prometheus and a load balancer would. Counters move with the traffic,
// no series carries a client's words, /healthz turns 503 when a part the
// server needs goes away, and the two ports keep to their own paths.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "server/live_server.h"
#include "support/http_service.h"
#include "support/poll.h"
#include "support/redis_server.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

server::ServerOptions MetricsOn() {
  server::ServerOptions options;
  options.interval = 0ns;
  options.metricsAddr = "127.0.0.1:0";  // LiveServer binds a free port
  return options;
}

HttpAnswer Get(uint16_t port, const std::string& target) {
  return RawHttpExchange(port,
                         "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// The value of one series ("name" or "name{label=\"v\"}") in a scrape; NaN
// when it is missing.
double Sample(const std::string& scrape, const std::string& series) {
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nan("");
}

double Scrape(uint16_t metricsPort, const std::string& series) {
  return Sample(Get(metricsPort, "/metrics").body, series);
}

// Scrapes until `series` has `value` (the server counts on its own thread,
// a moment after the client sees the effect), or gives up after a while.
bool WaitForSample(uint16_t metricsPort, const std::string& series, double value,
                   bool atLeast = false, std::chrono::milliseconds timeout = 10s) {
  return PollUntil(
      [&] {
        double now = Scrape(metricsPort, series);
        return now == value || (atLeast && now > value);
      },
      timeout);
}

// Polls /healthz until it answers `status` (the server notices a part come
// and go on its own time), or gives up after a while; the last answer.
HttpAnswer WaitForHealth(uint16_t metricsPort, int status, std::chrono::seconds timeout = 30s) {
  HttpAnswer answer;
  PollUntil(
      [&] {
        answer = Get(metricsPort, "/healthz");
        return answer.status == status;
      },
      timeout, 20ms);
  return answer;
}

const std::string kPublishersOpen = "quivane_connections_open{kind=\"publisher\"}";
const std::string kSubscribersOpen = "quivane_connections_open{kind=\"subscriber\"}";

TEST(MetricsTest, CountsTrafficAsItFlows) {
  LiveServer server(MetricsOn());
  const uint16_t metrics = server.metricsPort();
  EXPECT_EQ(Scrape(metrics, "quivane_messages_published_total"), 0);
  EXPECT_EQ(Scrape(metrics, kSubscribersOpen), 0);

  auto subscriber = WsClient::Connect(server.port(), "/receive/news");
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_TRUE(subscriber && publisher);
  constexpr int kMessages = 25;
  double bytes = 0;
  for (int i = 0; i < kMessages; ++i) {
    std::string message = "message " + std::to_string(i);
    bytes += static_cast<double>(message.size());
    ASSERT_TRUE(publisher->SendText(message));
  }
  for (int i = 0; i < kMessages; ++i)
    ASSERT_EQ(subscriber->Receive(), "message " + std::to_string(i));

  // Refused upgrades, by status.
  EXPECT_EQ(Get(server.port(), "/receive/news").status, 400);
  EXPECT_EQ(RawHttpExchange(server.port(),
                            "POST /send/news HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                            "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
                .status,
            405);

  // The subscriber has read everything, and the server wrote it before:
  // a scrape now, served after those writes, sees them all.
  HttpAnswer answer = Get(metrics, "/metrics");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  const std::string& scrape = answer.body;
  EXPECT_EQ(Sample(scrape, "quivane_messages_published_total"), kMessages) << scrape;
  EXPECT_EQ(Sample(scrape, "quivane_published_bytes_total"), bytes);
  EXPECT_EQ(Sample(scrape, "quivane_messages_delivered_total"), kMessages);
  EXPECT_EQ(Sample(scrape, "quivane_delivered_bytes_total"), bytes);
  EXPECT_EQ(Sample(scrape, kPublishersOpen), 1);
  EXPECT_EQ(Sample(scrape, kSubscribersOpen), 1);
  EXPECT_EQ(Sample(scrape, "quivane_connections_accepted_total"), 4);
  EXPECT_EQ(Sample(scrape, "quivane_upgrade_refusals_total{status=\"400\"}"), 1);
  EXPECT_EQ(Sample(scrape, "quivane_upgrade_refusals_total{status=\"405\"}"), 1);
  EXPECT_EQ(Sample(scrape, "quivane_upgrade_refusals_total{status=\"closed\"}"), 0);
  EXPECT_EQ(Sample(scrape, "quivane_slow_subscribers_disconnected_total"), 0);
  EXPECT_EQ(Sample(scrape, "quivane_messages_too_large_total"), 0);
  // Nothing a client chose (the type, the message) names a series.
  EXPECT_EQ(scrape.find("news"), std::string::npos);
  EXPECT_EQ(scrape.find("message 0"), std::string::npos);

  publisher->Close(1000);
  EXPECT_TRUE(WaitForSample(metrics, kPublishersOpen, 0));
  subscriber->Close(1000);
  EXPECT_TRUE(WaitForSample(metrics, kSubscribersOpen, 0));
}

TEST(MetricsTest, CountsSlowSubscribersCutOff) {
  server::ServerOptions options = MetricsOn();
  options.writeTimeLimit = 200ms;
  LiveServer server(std::move(options));
  // A small receive window that is never read: the server's writes back up.
  auto stuck = WsClient::Connect(server.port(), "/receive/big", nullptr, 5s, 4096);
  auto publisher = WsClient::Connect(server.port(), "/send/big");
  ASSERT_TRUE(stuck && publisher);
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(publisher->SendText(big));
  EXPECT_TRUE(
      WaitForSample(server.metricsPort(), "quivane_slow_subscribers_disconnected_total", 1));
  EXPECT_TRUE(WaitForSample(server.metricsPort(), kSubscribersOpen, 0));
}

TEST(MetricsTest, CountsMessagesRefusedAsTooLarge) {
  server::ServerOptions options = MetricsOn();
  options.maxMessageSize = 1000;
  LiveServer server(std::move(options));
  const uint16_t metrics = server.metricsPort();
  auto publisher = WsClient::Connect(server.port(), "/send/big");
  auto subscriber = WsClient::Connect(server.port(), "/receive/big");
  ASSERT_TRUE(publisher && subscriber);
  ASSERT_TRUE(publisher->SendText(std::string(1000, 'x')));  // at the limit: taken
  ASSERT_EQ(subscriber->Receive(), std::string(1000, 'x'));
  // Refused from the header: the server may close before the client has
  // written the rest, so the send itself may fail.
  publisher->SendText(std::string(1001, 'x'));
  EXPECT_EQ(publisher->Receive(), std::nullopt);  // closed (1009: see limits_test)
  // A subscriber's own message is held to the same limit.
  subscriber->SendBinary(std::string(5000, 'y'));
  EXPECT_EQ(subscriber->Receive(), std::nullopt);
  EXPECT_TRUE(WaitForSample(metrics, "quivane_messages_too_large_total", 2));
  EXPECT_EQ(Scrape(metrics, "quivane_messages_published_total"), 1);
}

TEST(MetricsTest, CountsAuthenticationByOutcomeWithItsTime) {
  LocalHttpService auth([](const HttpRequestRecord& request) {
    return HttpReply{request.body.find("\"good\"") != std::string::npos ? 200 : 403, "", {}, 0ms};
  });
  server::ServerOptions options = MetricsOn();
  options.authUrl = auth.url("/check");
  LiveServer server(std::move(options));
  EXPECT_NE(WsClient::Connect(server.port(), "/receive/x?token=good"), nullptr);
  HttpAnswer refusal;
  EXPECT_EQ(WsClient::Connect(server.port(), "/receive/x?token=bad", &refusal), nullptr);
  EXPECT_EQ(refusal.status, 401);

  const std::string scrape = Get(server.metricsPort(), "/metrics").body;
  EXPECT_EQ(Sample(scrape, "quivane_auth_requests_total{outcome=\"admitted\"}"), 1) << scrape;
  EXPECT_EQ(Sample(scrape, "quivane_auth_requests_total{outcome=\"refused\"}"), 1);
  EXPECT_EQ(Sample(scrape, "quivane_auth_requests_total{outcome=\"unreachable\"}"), 0);
  EXPECT_EQ(Sample(scrape, "quivane_auth_duration_seconds_count"), 2);
  EXPECT_GT(Sample(scrape, "quivane_auth_duration_seconds_sum"), 0);
}

TEST(MetricsTest, EachPortKeepsToItsOwnPaths) {
  LiveServer server(MetricsOn());
  struct Case {
    bool metricsPort;
    std::string target;
    int status;
  };
  const Case cases[] = {
      {true, "/metrics", 200},      {true, "/metrics?x=1", 200},
      {true, "/healthz", 200},      {true, "/", 404},
      {true, "/metrics/", 404},     {true, "/healthz/x", 404},
      {true, "/receive/news", 404}, {true, "/send/news", 404},
      {false, "/metrics", 404},     {false, "/healthz", 404},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = Get(c.metricsPort ? server.metricsPort() : server.port(), c.target);
    EXPECT_EQ(answer.status, c.status) << (c.metricsPort ? "metrics " : "main ") << c.target;
    if (c.status == 404) {
      EXPECT_EQ(answer.body, "404 page not found\n") << c.target;
    }
  }
  // Only GET and HEAD read the metrics.
  EXPECT_EQ(RawHttpExchange(server.metricsPort(),
                            "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n")
                .status,
            404);
  // The two requests to the main port; scrapes are not counted there.
  EXPECT_EQ(Scrape(server.metricsPort(), "quivane_connections_accepted_total"), 2);
}

// Persistent mode: the store's histograms and the waiting keys.
class PersistentMetricsTest : public ::testing::Test {
 protected:
  TempHome home_;
};

TEST_F(PersistentMetricsTest, CountsStoreWritesDeliveriesAndWaitingKeys) {
  server::ServerOptions options = MetricsOn();
  options.persistent = true;
  LiveServer server(std::move(options));
  const uint16_t metrics = server.metricsPort();
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_NE(publisher, nullptr);
  int sent = 0;
  {
    // A message received shows the id is subscribed (its subscription is
    // written just after the upgrade); copies sent meanwhile may still wait.
    auto subscriber = WsClient::Connect(server.port(), "/receive/news?subscriberId=a");
    ASSERT_NE(subscriber, nullptr);
    std::optional<std::string> first;
    for (; sent < 50 && !first; ++sent) {
      ASSERT_TRUE(publisher->SendText("first"));
      first = subscriber->Receive(200ms);
    }
    ASSERT_EQ(first, "first");
    subscriber->Close(1000);
    ASSERT_TRUE(WaitForSample(metrics, kSubscribersOpen, 0));
  }
  ASSERT_TRUE(WaitForSample(metrics, "quivane_store_messages_written_total", sent));
  // Writes go in groups: at least one, at most one per message.
  const double writes = Scrape(metrics, "quivane_store_write_duration_seconds_count");
  EXPECT_GE(writes, 1);
  EXPECT_LE(writes, sent);
  const double waiting = Scrape(metrics, "quivane_store_waiting_keys");
  const double delivered = Scrape(metrics, "quivane_store_messages_delivered_total");
  EXPECT_GE(delivered, 1);
  EXPECT_GE(Scrape(metrics, "quivane_store_delivery_duration_seconds_count"), 1);

  for (const char* message : {"one", "two", "three"}) ASSERT_TRUE(publisher->SendText(message));
  ASSERT_TRUE(WaitForSample(metrics, "quivane_store_messages_written_total", sent + 3));
  EXPECT_TRUE(WaitForSample(metrics, "quivane_store_waiting_keys", waiting + 3));

  auto subscriber = WsClient::Connect(server.port(), "/receive/news?subscriberId=a");
  ASSERT_NE(subscriber, nullptr);
  std::optional<std::string> last;
  do {
    last = subscriber->Receive();
  } while (last && *last != "three");
  EXPECT_TRUE(WaitForSample(metrics, "quivane_store_waiting_keys", 0));
  EXPECT_TRUE(
      WaitForSample(metrics, "quivane_store_messages_delivered_total", delivered + 3, true));
  EXPECT_EQ(Scrape(metrics, "quivane_store_write_errors_total"), 0);
}

// /healthz answers 200 "ok" until the part a mode depends on goes away, then
// 503 with the reason. A mode is a row: cluster mode adds one whose server
// uses a redis-server started by the test and whose failure stops it.
struct HealthCase {
  const char* name;
  bool persistent;
  std::function<void(LiveServer&)> takeAway;
  std::string reason;
};

class HealthTest : public PersistentMetricsTest,
                   public ::testing::WithParamInterface<HealthCase> {};

TEST_P(HealthTest, TurnsUnhealthyWhenAPartGoesAway) {
  const HealthCase& c = GetParam();
  server::ServerOptions options = MetricsOn();
  options.persistent = c.persistent;
  LiveServer server(std::move(options));
  // Persistent mode opens its store as the server starts.
  HttpAnswer answer = WaitForHealth(server.metricsPort(), 200, 5s);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "ok\n");

  c.takeAway(server);
  answer = Get(server.metricsPort(), "/healthz");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, c.reason + "\n");
  EXPECT_EQ(answer.headers["content-type"], "text/plain; charset=utf-8");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HealthTest,
    ::testing::Values(
        HealthCase{"LiveStopsListening", false,
                   [](LiveServer& s) { s.OnServerThread([&] { s.server().StopListening(); }); },
                   "listener: not listening"},
        HealthCase{"PersistentStoreClosed", true,
                   [](LiveServer& s) { s.OnServerThread([&] { s.server().TEST_ReleaseStore(); }); },
                   "store: queue was not opened yet"},
        HealthCase{"PersistentStoreAndListenerGone", true,
                   [](LiveServer& s) {
                     s.OnServerThread([&] {
                       s.server().StopListening();
                       s.server().TEST_ReleaseStore();
                     });
                   },
                   "listener: not listening; store: queue was not opened yet"}),
    [](const ::testing::TestParamInfo<HealthCase>& row) { return std::string(row.param.name); });

// Cluster mode over a real redis-server: Redis joins the health checks, a
// Redis that goes away turns /healthz 503 with the reason and back to 200
// when it returns, reconnections are counted, and the stream lag is what
// Redis's counters say this server has not read.
TEST(ClusterMetricsTest, RedisHealthReconnectsAndStreamLag) {
  if (!RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
  RedisServer redis;
  ASSERT_TRUE(redis.started());
  server::ServerOptions options = MetricsOn();
  options.redisUrl = redis.url();
  options.redisPrefix = "metrics";
  LiveServer server(std::move(options));
  const uint16_t metrics = server.metricsPort();
  HttpAnswer answer = WaitForHealth(metrics, 200);
  ASSERT_EQ(answer.status, 200) << answer.body;

  auto subscriber = WsClient::Connect(server.port(), "/receive/news");
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_TRUE(subscriber && publisher);
  ASSERT_TRUE(publisher->SendText("through redis"));
  ASSERT_EQ(subscriber->Receive(), "through redis");
  EXPECT_EQ(Scrape(metrics, "quivane_messages_delivered_total"), 1);
  EXPECT_EQ(Scrape(metrics, "quivane_cluster_stream_lag"), 0);
  EXPECT_EQ(Scrape(metrics, "quivane_redis_reconnects_total"), 0);

  redis.Stop();
  answer = WaitForHealth(metrics, 503);
  ASSERT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body.rfind("redis: ", 0), 0u) << answer.body;
  EXPECT_EQ(answer.body.find("listener"), std::string::npos) << answer.body;

  ASSERT_TRUE(redis.Start());
  answer = WaitForHealth(metrics, 200);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "ok\n");
  // Both connections were lost and made anew.
  EXPECT_TRUE(WaitForSample(metrics, "quivane_redis_reconnects_total", 2, true));
  ASSERT_TRUE(publisher->SendText("after the restart"));
  ASSERT_EQ(subscriber->Receive(), "after the restart");

  // Entries the stream counts but this server never read: Redis's counter
  // moved on (as when a reader falls behind), and so does the lag.
  const std::string id =
      redis.Command({"XADD", "metrics:stream", "*", "type", "x", "payload", "y"});
  ASSERT_EQ(redis.Command({"XSETID", "metrics:stream", id, "ENTRIESADDED", "1000"}), "OK");
  EXPECT_TRUE(WaitForSample(metrics, "quivane_cluster_stream_lag", 900, true));
}

// A check that does not answer in time is reported as down, without
// holding /healthz up.
TEST(HealthChecksTest, ACheckWithoutAnAnswerIsDownAfterTheTimeLimit) {
  boost::asio::io_context io;
  server::HealthChecks checks(io.get_executor(), 50ms);
  auto never = std::make_shared<boost::asio::steady_timer>(io, std::chrono::hours(1));
  checks.Add("fine", []() -> boost::asio::awaitable<Error> { co_return Error(); });
  checks.Add("stuck", [never]() -> boost::asio::awaitable<Error> {
    co_await never->async_wait(boost::asio::use_awaitable);
    co_return Error();
  });
  checks.Add("broken", []() -> boost::asio::awaitable<Error> { co_return Error("gone"); });
  std::optional<Error> result;
  auto run = [&]() -> boost::asio::awaitable<void> { result = co_await checks.Run(); };
  boost::asio::co_spawn(io, run(), boost::asio::detached);
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !result && std::chrono::steady_clock::now() < deadline;) {
    io.run_one_for(100ms);
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text(), "stuck: no answer within 50ms; broken: gone");
  never->cancel();  // the stuck check ends, unawaited
  io.run();
}

}  // namespace
}  // namespace quivane::testing
