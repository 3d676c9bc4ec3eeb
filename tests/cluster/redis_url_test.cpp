// The `--redis` URL parser: what each form gives, and what each mistake says.
#include "cluster/redis_url.h"

#include <gtest/gtest.h>

namespace quivane::cluster {
namespace {

struct Good {
  const char* url;
  const char* socketPath;
  const char* host;
  uint16_t port;
  const char* username;
  const char* password;
  int db;
  const char* described;
};

TEST(RedisUrlTest, ParsesEveryForm) {
  const Good cases[] = {
      {"redis://localhost", "", "localhost", 6379, "", "", 0, "redis://localhost:6379"},
      {"redis://127.0.0.1:6380", "", "127.0.0.1", 6380, "", "", 0, "redis://127.0.0.1:6380"},
      {"redis://127.0.0.1:6380/", "", "127.0.0.1", 6380, "", "", 0, "redis://127.0.0.1:6380"},
      {"redis://:s3cret@db.example:7000/3", "", "db.example", 7000, "", "s3cret", 3,
       "redis://:***@db.example:7000/3"},
      {"redis://app:p%40ss@h", "", "h", 6379, "app", "p@ss", 0, "redis://app:***@h:6379"},
      {"redis://:a:b@h", "", "h", 6379, "", "a:b", 0, "redis://:***@h:6379"},
      {"redis://[::1]:6390/1", "", "::1", 6390, "", "", 1, "redis://[::1]:6390/1"},
      {"redis://[::1]", "", "::1", 6379, "", "", 0, "redis://[::1]:6379"},
      {"unix:///run/redis/redis.sock", "/run/redis/redis.sock", "", 6379, "", "", 0,
       "unix:///run/redis/redis.sock"},
      {"unix:///tmp/r.sock?db=2&password=x", "/tmp/r.sock", "", 6379, "", "x", 2,
       "unix:///tmp/r.sock?db=2&password=***"},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.url);
    auto [endpoint, err] = ParseRedisUrl(c.url);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(endpoint.socketPath, c.socketPath);
    EXPECT_EQ(endpoint.host, c.host);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_EQ(endpoint.username, c.username);
    EXPECT_EQ(endpoint.password, c.password);
    EXPECT_EQ(endpoint.db, c.db);
    EXPECT_EQ(endpoint.Describe(), c.described);
  }
}

TEST(RedisUrlTest, ParsesSentinelsAndTheMastersName) {
  auto [endpoint, err] =
      ParseRedisUrl("redis-sentinel://app:p%40ss@10.0.0.1,10.0.0.2:26380,[::1]:26381/orders/2");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(endpoint.sentinels.size(), 3u);
  EXPECT_EQ(endpoint.sentinels[0].host, "10.0.0.1");
  EXPECT_EQ(endpoint.sentinels[0].port, 26379);
  EXPECT_EQ(endpoint.sentinels[1].port, 26380);
  EXPECT_EQ(endpoint.sentinels[2].host, "::1");
  EXPECT_EQ(endpoint.masterName, "orders");
  EXPECT_EQ(endpoint.username, "app");
  EXPECT_EQ(endpoint.password, "p@ss");
  EXPECT_EQ(endpoint.db, 2);
  EXPECT_EQ(endpoint.Describe(),
            "redis-sentinel://app:***@10.0.0.1:26379,10.0.0.2:26380,[::1]:26381/orders/2");
}

TEST(RedisUrlTest, RefusesMistakesWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty URL"},
      {"localhost:6379",
       "expected redis://[:password@]host[:port][/db], unix:///path/to.sock or "
       "redis-sentinel://"},
      {"http://localhost", "expected redis://"},
      {"rediss://localhost", "rediss:// (TLS) is not supported"},
      {"redis://", "no host"},
      {"redis://:6379", "no host"},
      {"redis://host:", "empty port"},
      {"redis://host:0", "port 0 is out of range"},
      {"redis://host:65536", "port 65536 is out of range"},
      {"redis://host:99999999999", "port 99999999999 is out of range"},
      {"redis://host:63x9", "port \"63x9\" is not a number"},
      {"redis://host/x", "database \"x\" is not a number"},
      {"redis://host/1/2", "database \"1/2\" is not a number"},
      {"redis://host?db=1", "query parameters"},
      {"redis://secret@host", "needs a colon before the password"},
      {"redis://user:@host", "the password after the colon is empty"},
      {"redis://:p%zz@host", "malformed %-escape in the password"},
      {"redis://[::1", "unclosed \"[\""},
      {"redis://ho st", "invalid host"},
      {"unix://", "absolute socket path"},
      {"unix://relative.sock", "absolute socket path"},
      {"unix:///tmp/", "names no file"},
      {"unix:///tmp/r.sock?db=x", "database \"x\" is not a number"},
      {"unix:///tmp/r.sock?timeout=1", "unknown parameter \"timeout\""},
      {"redis-sentinel://h1:26379", "the master's name is missing"},
      {"redis-sentinel://h1:26379/", "the master's name is missing"},
      {"redis-sentinel://h1,,h2/m", "no host"},
      {"redis-sentinel://h1,/m", "no host"},
      {"redis-sentinel:///m", "no host"},
      {"redis-sentinel://h1:0/m", "port 0 is out of range"},
      {"redis-sentinel://h1/m/x", "database \"x\" is not a number"},
      {"redis-sentinel://h1/m%20x", "invalid master name"},
      {"redis-sentinel://h1/m?x=1", "query parameters"},
  };
  for (const auto& [url, reason] : cases) {
    SCOPED_TRACE(url);
    auto [endpoint, err] = ParseRedisUrl(url);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(reason), std::string::npos) << err.text();
  }
}

TEST(RedisUrlTest, SplitsAListOfShardsAtEachScheme) {
  struct Case {
    const char* text;
    std::vector<std::string> described;  // empty: an error
    const char* reason;
  };
  const Case cases[] = {
      {"redis://h1:7001", {"redis://h1:7001"}, ""},
      {"redis://h1:7001,redis://:pw@h2:7002/3,unix:///tmp/r.sock",
       {"redis://h1:7001", "redis://:***@h2:7002/3", "unix:///tmp/r.sock"},
       ""},
      // A Sentinel URL's own commas stay in it.
      {"redis-sentinel://s1:26379,s2:26380/m,redis://h2",
       {"redis-sentinel://s1:26379,s2:26380/m", "redis://h2:6379"},
       ""},
      {"redis://h1,redis://h1:6379", {}, "redis://h1:6379 is given twice"},
      {"redis://h1:7001,h2:7002", {}, "several shards are written as whole URLs"},
      {"redis://h1,redis://h2:x", {}, "shard 2 (redis://h2:x): port \"x\" is not a number"},
      {"redis://h1,", {}, "a comma in a redis:// URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [endpoints, err] = ParseRedisUrls(c.text);
    if (c.described.empty()) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.reason), std::string::npos) << err.text();
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    std::vector<std::string> described;
    for (const auto& endpoint : endpoints) described.push_back(endpoint.Describe());
    EXPECT_EQ(described, c.described);
  }
}

}  // namespace
}  // namespace quivane::cluster
