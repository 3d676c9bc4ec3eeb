// The `--redis` URL parser: what each form gives, and what each mistake says.
#include "cluster/redis_url.h"

#include <set>

#include "cluster/cluster_slots.h"
#include "cluster/shard_map.h"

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
       "expected redis://[:password@]host[:port][/db], unix:///path/to.sock, "
       "redis-sentinel://host[:port][,host[:port]...]/master[/db] or redis-cluster://"},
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
      {"redis-cluster://", "no host"},
      {"redis-cluster://h1,,h2", "no host"},
      {"redis-cluster://h1:0", "port 0 is out of range"},
      {"redis-cluster://h1/2", "only database 0"},
      {"redis-cluster://h1?x=1", "query parameters"},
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
      {"redis-cluster://h1,redis://h2", {}, "a redis-cluster:// URL stands alone"},
      {"redis://h2,redis-cluster://h1", {}, "a redis-cluster:// URL stands alone"},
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

// A Redis Cluster URL names seed nodes; the work is cut into parts, each
// under a hash tag of its own whose slots spread evenly over the slot space
// (so over the masters, as the slots are), with every key of a part on it.
TEST(RedisUrlTest, AClusterUrlGivesItsPartsEachOnASlotOfItsOwnShareOfTheSpace) {
  auto [endpoints, err] = ParseRedisUrls("redis-cluster://app:p%40ss@10.0.0.1,[::1]:7001");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(endpoints.size(), kClusterParts);
  std::set<std::string> described;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const RedisEndpoint& part = endpoints[i];
    ASSERT_EQ(part.clusterSeeds.size(), 2u);
    EXPECT_EQ(part.clusterSeeds[0].port, 6379);
    EXPECT_EQ(part.clusterSeeds[1].host, "::1");
    EXPECT_EQ(part.password, "p@ss");
    const uint16_t slot = KeyHashSlot(part.hashTag);
    EXPECT_GE(slot, i * kClusterSlotCount / kClusterParts);
    EXPECT_LT(slot, (i + 1) * kClusterSlotCount / kClusterParts);
    // Every key of the part is on its slot, whatever the prefix holds.
    for (const char* prefix : {"quivane", "a{b}c", "{", "}{x}"}) {
      EXPECT_EQ(KeyHashSlot(ShardPrefix(prefix, part) + ":queue:{id}"), slot) << prefix;
    }
    described.insert(part.Describe());
  }
  EXPECT_EQ(described.size(), kClusterParts);
  EXPECT_EQ(endpoints[0].Describe(), "redis-cluster://app:***@10.0.0.1:6379,[::1]:7001 (slot " +
                                         std::to_string(KeyHashSlot(endpoints[0].hashTag)) + ")");
}

TEST(RedisUrlTest, KeysHashToTheSlotsRedisClusterGivesThem) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"123456789", 12739},  // CRC16 XMODEM's check value, 0x31C3
      {"", 0},
      {"{user1000}.following", KeyHashSlot("user1000")},
      {"{user1000}.followers", KeyHashSlot("user1000")},
      {"foo{}{bar}", KeyHashSlot("foo{}{bar}")},  // an empty tag: the whole key
      {"foo{{bar}}zap", KeyHashSlot("{bar")},
      {"foo{bar}{zap}", KeyHashSlot("bar")},
      {"a{b", KeyHashSlot("a{b")},
  };
  for (const auto& [key, slot] : cases) EXPECT_EQ(KeyHashSlot(key), slot) << key;
}

}  // namespace
}  // namespace quivane::cluster
