// The authentication gate against a real HTTP service on loopback: the body
// it posts, the statuses that admit or refuse, redirects, failures to reach
// the service, and requests examined side by side.
#include "net/auth/auth_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "net/auth/auth_client.h"
#include "server/part_options.h"
#include "support/http_service.h"

namespace quivane::server {
namespace {

namespace asio = boost::asio;
using testing::HttpReply;
using testing::HttpRequestRecord;
using testing::LocalHttpService;

// The server's limits of one exchange.
const net::AuthLimits kLimits = AuthLimitsOf(ServerOptions{});

// Runs the gate for one request on a test io_context until it decides.
net::AuthDecision Decide(const std::string& authUrl, std::string_view rawQuery) {
  asio::io_context io;
  std::optional<net::AuthDecision> decision;
  asio::co_spawn(io, net::Authenticate(authUrl, rawQuery, kLimits),
                 [&](std::exception_ptr failure, net::AuthDecision result) {
                   if (failure) std::rethrow_exception(failure);
                   decision = std::move(result);
                 });
  io.run();
  return decision.value();
}

HttpReply Status(int status) {
  HttpReply reply;
  reply.status = status;
  return reply;
}

// A port on 127.0.0.1 where nothing listens.
uint16_t ClosedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(AuthGateTest, PostsFirstValuesAsJson) {
  struct Case {
    std::string query;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"subscriberId=a1&group=x&subscriberId=b2", R"({"group":"x","subscriberId":"a1"})"},
      {"", "{}"},
      {"v=<b>&w=%3Ci%3E", R"({"v":"\u003cb\u003e","w":"\u003ci\u003e"})"},
      {"a=1;b=2&&;c", R"({"a":"1","b":"2","c":""})"},
      {"bad=%zz&ok=1&x%2=3&y=%4", R"({"ok":"1"})"},
      {"q=a+b%20c&amp=%26", R"({"amp":"\u0026","q":"a b c"})"},
      {"v=%ff%c3%28&w=%e2%82&ok=%c3%a9", R"({"ok":"é","v":"\ufffd\ufffd(","w":"\ufffd\ufffd"})"},
      {"v=%01%0a%0d%09%1f%22%5c%00", R"({"v":"\u0001\n\r\t\u001f\"\\\u0000"})"},
      {"s=%e2%80%a8%e2%80%a9", R"({"s":"\u2028\u2029"})"},
  };
  LocalHttpService service([](const HttpRequestRecord&) { return Status(200); });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("query: " + cases[i].query);
    net::AuthDecision decision = Decide(service.url("/auth"), cases[i].query);
    EXPECT_TRUE(decision.admitted) << decision.text;
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), i + 1);
    HttpRequestRecord posted = requests.back();
    EXPECT_EQ(posted.method, "POST");
    EXPECT_EQ(posted.target, "/auth");
    EXPECT_EQ(posted.headers["content-type"], "application/json");
    EXPECT_EQ(posted.body, cases[i].body);
    // Nothing of the incoming request travels but its query.
    EXPECT_EQ(posted.headers.count("authorization"), 0u);
    EXPECT_EQ(posted.headers.count("cookie"), 0u);
  }
}

TEST(AuthGateTest, OnlyStatus200Admits) {
  for (int status : {200, 201, 204, 301, 304, 400, 401, 403, 404, 500, 503}) {
    SCOPED_TRACE("status " + std::to_string(status));
    HttpReply reply = Status(status);
    if (status != 204 && status != 304) reply.body = "ignored answer body";
    LocalHttpService service([&](const HttpRequestRecord&) { return reply; });
    net::AuthDecision decision = Decide(service.url("/auth"), "subscriberId=s");
    if (status == 200) {
      EXPECT_TRUE(decision.admitted);
    } else {
      EXPECT_FALSE(decision.admitted);
      EXPECT_EQ(decision.status, 401u);
      EXPECT_EQ(decision.text, "unauthorized");
    }
  }
}

TEST(AuthGateTest, NoDecisionIsRemembered) {
  int answers = 0;
  LocalHttpService service(
      [&](const HttpRequestRecord&) { return Status(++answers == 1 ? 200 : 403); });
  EXPECT_TRUE(Decide(service.url("/auth"), "id=1").admitted);
  EXPECT_FALSE(Decide(service.url("/auth"), "id=1").admitted);
  EXPECT_EQ(service.requests().size(), 2u);
}

TEST(AuthGateTest, RedirectsFollowTheMethodRules) {
  struct Case {
    int status;
    std::string method;  // of the request after the redirect
    bool withBody;
  };
  const std::vector<Case> cases = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
      {307, "POST", true}, {308, "POST", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("redirect " + std::to_string(c.status));
    LocalHttpService service([&](const HttpRequestRecord& request) {
      if (request.target == "/final") return Status(200);
      HttpReply reply = Status(c.status);
      reply.headers = {{"Location", "/final"}};
      return reply;
    });
    net::AuthDecision decision = Decide(service.url("/auth"), "group=x");
    EXPECT_TRUE(decision.admitted) << decision.text;
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"group":"x"})");
    EXPECT_EQ(requests[1].target, "/final");
    EXPECT_EQ(requests[1].method, c.method);
    EXPECT_EQ(requests[1].body, c.withBody ? R"({"group":"x"})" : "");
  }
}

TEST(AuthGateTest, RedirectToARefusalRefuses) {
  LocalHttpService service([](const HttpRequestRecord& request) {
    if (request.target == "/final") return Status(403);
    HttpReply reply = Status(302);
    reply.headers = {{"Location", "/final"}};
    return reply;
  });
  net::AuthDecision decision = Decide(service.url("/auth"), "");
  EXPECT_FALSE(decision.admitted);
  EXPECT_EQ(decision.text, "unauthorized");
}

TEST(AuthGateTest, TooManyRedirectsRefuseWithADescription) {
  LocalHttpService service([](const HttpRequestRecord& request) {
    HttpReply reply = Status(302);
    reply.headers = {{"Location", "/loop"}};
    return reply;
  });
  net::AuthDecision decision = Decide(service.url("/auth"), "");
  EXPECT_FALSE(decision.admitted);
  EXPECT_EQ(decision.status, 401u);
  EXPECT_EQ(decision.text, "Post \"" + service.url("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(service.requests().size(), 11u);  // the first and ten redirects
}

TEST(AuthGateTest, ServiceDownRefusesWithTheDescription) {
  std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/auth";
  net::AuthDecision decision = Decide(url, "subscriberId=a1");
  EXPECT_FALSE(decision.admitted);
  EXPECT_EQ(decision.status, 401u);
  EXPECT_EQ(decision.text, "Post \"" + url + "\": connection refused");
}

TEST(AuthGateTest, UserInformationGoesAsBasicAuthAndThePasswordIsHidden) {
  LocalHttpService service([](const HttpRequestRecord&) { return Status(200); });
  std::string url = "http://user:secret@127.0.0.1:" + std::to_string(service.port()) + "/auth";
  EXPECT_TRUE(Decide(url, "").admitted);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].headers["authorization"], "Basic dXNlcjpzZWNyZXQ=");

  uint16_t closed = ClosedPort();
  net::AuthDecision decision =
      Decide("http://user:secret@127.0.0.1:" + std::to_string(closed) + "/auth", "");
  EXPECT_EQ(decision.text, "Post \"http://user:***@127.0.0.1:" + std::to_string(closed) +
                               "/auth\": connection refused");
}

TEST(AuthGateTest, RedactsOnlyThePassword) {
  struct Case {
    std::string url, shown;
  };
  const std::vector<Case> cases = {
      {"http://u:p@h/x", "http://u:***@h/x"},
      {"http://u:@h", "http://u:***@h"},
      {"https://u:p:q@h:8/x?y=z", "https://u:***@h:8/x?y=z"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h:80/x?a=b:c@d", "http://h:80/x?a=b:c@d"},
      {"/auth", "/auth"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::RedactUrlPassword(c.url), c.shown) << c.url;
}

TEST(AuthGateTest, UrlWithoutHttpSchemeRefusesEveryRequest) {
  for (const std::string url : {"/auth", "ftp://127.0.0.1/auth", "*"}) {
    net::AuthDecision decision = Decide(url, "id=1");
    EXPECT_FALSE(decision.admitted) << url;
    EXPECT_EQ(decision.status, 401u) << url;
    EXPECT_NE(decision.text.find("Post \"" + url + "\": unsupported URL scheme"), std::string::npos)
        << decision.text;
  }
}

TEST(AuthGateTest, ProxyFromTheEnvironmentExceptForLoopback) {
  LocalHttpService proxy([](const HttpRequestRecord& request) {
    return Status(request.target == "http://auth.example.invalid/auth" ? 200 : 403);
  });
  LocalHttpService direct([](const HttpRequestRecord&) { return Status(200); });
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  net::AuthDecision viaProxy = Decide("http://auth.example.invalid/auth", "id=1");
  net::AuthDecision onLoopback = Decide(direct.url("/auth"), "id=1");
  ::unsetenv("http_proxy");
  EXPECT_TRUE(viaProxy.admitted) << viaProxy.text;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "POST");
  EXPECT_EQ(proxy.requests()[0].body, R"({"id":"1"})");
  EXPECT_TRUE(onLoopback.admitted) << onLoopback.text;
  EXPECT_EQ(direct.requests().size(), 1u);
}

TEST(AuthGateTest, NoUrlAdmitsWithoutAnyRequest) {
  LocalHttpService service([](const HttpRequestRecord&) { return Status(403); });
  net::AuthDecision decision = Decide("", "subscriberId=a1");
  EXPECT_TRUE(decision.admitted);
  EXPECT_TRUE(service.requests().empty());
}

TEST(AuthGateTest, SlowAnswerDoesNotHoldUpAnotherRequest) {
  LocalHttpService service([](const HttpRequestRecord& request) {
    HttpReply reply = Status(200);
    if (request.body == R"({"id":"slow"})") reply.delay = std::chrono::seconds(3);
    return reply;
  });
  asio::io_context io;
  std::vector<std::string> finished;
  auto ask = [&](std::string query, std::string name) {
    asio::co_spawn(io, net::Authenticate(service.url("/auth"), query, kLimits),
                   [&finished, name](std::exception_ptr failure, net::AuthDecision decision) {
                     if (failure) std::rethrow_exception(failure);
                     finished.push_back(name + (decision.admitted ? " admitted" : " refused"));
                   });
  };
  // The slow one first, and only then the other, once the service has it.
  ask("id=slow", "slow");
  io.run_one();
  ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(30)));
  ask("id=fast", "fast");
  io.run();
  EXPECT_EQ(finished, (std::vector<std::string>{"fast admitted", "slow admitted"}));
}

}  // namespace
}  // namespace quivane::server
