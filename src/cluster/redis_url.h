// Where a cluster's Redis is: the value of `--redis` parsed into an endpoint.
// Pure functions; any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace quivane::cluster {

// A Sentinel that watches a cluster's Redis.
struct SentinelAddress {
  std::string host;
  uint16_t port = 26379;
};

struct RedisEndpoint {
  // A Unix socket path, or empty for TCP to host:port.
  std::string socketPath;
  // With sentinels, host:port is not used: each connection asks them
  // (in turn, the first that answers) where the master named `masterName`
  // is now, and checks that what it reached is a master.
  std::vector<SentinelAddress> sentinels;
  std::string masterName;
  // With cluster seeds (a Redis Cluster), host:port is not used either:
  // each connection reaches the master that serves the slot of `hashTag`,
  // as the cluster's slot map says (cluster/cluster_slots.h), and this
  // endpoint's keys carry that tag.
  std::vector<SentinelAddress> clusterSeeds;
  std::string hashTag;
  // A connection made when the map is this old reads it again first (it is
  // read again anyway after a MOVED or a lost connection).
  std::chrono::milliseconds clusterMapAge{10000};
  std::string host;  // a name or an address; IPv6 without brackets
  uint16_t port = 6379;
  std::string username;  // Redis 6 ACL user; empty: the default user
  std::string password;  // empty: no AUTH
  int db = 0;            // SELECT when not 0

  // The URL with the password hidden ("redis://:***@host:6379/2"), for logs
  // and error texts.
  std::string Describe() const;
};

// Parses `redis://[[user]:password@]host[:port][/db]`, `rediss://` is refused
// (no TLS in this build), `unix:///path/to.sock` (with `?db=N` and
// `?password=P` as query parameters), and
// `redis-sentinel://[[user]:password@]host[:port][,host[:port]...]/master[/db]`
// (sentinels on 26379 unless told; user and password are the master's), and
// `redis-cluster://[[user]:password@]host[:port][,host[:port]...]` (seed
// nodes of a Redis Cluster, on 6379 unless told; no database but 0).
// Percent-escapes in user and password are decoded. Errors say what is
// wrong, e.g. "port 99999 is out of range".
Result<RedisEndpoint> ParseRedisUrl(std::string_view url);

// The value of `--redis`: one URL, or several (the cluster's shards) joined
// by commas, each beginning with its scheme. A comma followed by anything
// else belongs to the URL before it (a Sentinel URL's list of sentinels).
// The same Redis twice is an error, as is a comma inside a redis:// host.
// A redis-cluster:// URL stands alone and gives kClusterParts endpoints, one
// per part of the cluster's work (each with its hash tag, in order).
Result<std::vector<RedisEndpoint>> ParseRedisUrls(std::string_view text);

// The parts a Redis Cluster's work is cut into: the streams of live mode and
// the stores of persistent mode, each under one hash tag, so each is on one
// slot and moves with it. Every server must cut it the same way.
inline constexpr size_t kClusterParts = 16;

// The start of a cluster's key names for `--redisprefix`: the prefix with
// each ":" written "%3A" and each "%" written "%25". Key names are this, ":",
// their kind and the rest, so the first ":" ends the prefix, and two
// prefixes (say "a" and "a:queue:x") can never name one key. A prefix
// without either character is used as it is.
std::string KeyPrefixOf(std::string_view prefix);

}  // namespace quivane::cluster
