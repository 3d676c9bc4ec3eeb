// What the cluster tests share: a fixture that skips where redis-server is
// missing (and one that starts shards too), servers of a cluster started on a Redis URL and waited
// for, and waits on what the servers did as Redis shows it (never a sleep). One test thread uses
// them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace quivane::testing {

// Starts a server with `--redis redisUrl --redisprefix prefix --threads 4`
// and `extra`, and waits until it listens.
std::unique_ptr<ServerProcess> StartClusterServer(const std::string& redisUrl,
                                                  const std::string& prefix,
                                                  std::vector<std::string> extra = {});

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
  }

  // Waits until `args` on `redis` answers `expected`; a test failure
  // naming the last answer otherwise.
  static bool WaitForRedis(const RedisServer& redis, const std::vector<std::string>& args,
                           const std::string& expected,
                           std::chrono::seconds deadline = std::chrono::seconds(20));

  // Connects subscriber `id` to a persistent server for `type` and waits
  // until its subscription is in Redis (under `prefix`).
  static std::unique_ptr<WsClient> SubscribeId(const ServerProcess& server,
                                               const RedisServer& redis, const std::string& prefix,
                                               const std::string& id,
                                               const std::string& type = "news");
};

// A cluster over several plain redis-servers, one per shard.
class ShardedClusterTest : public ClusterTest {
 protected:
  // Starts `count` fresh shards in place of any there were (a fatal test
  // failure when one does not start).
  void StartShards(size_t count);
  // The --redis value naming the shards `order` (indexes into shards_).
  std::string ShardList(const std::vector<size_t>& order) const;
  // The --redis value naming every shard in order.
  std::string AllShards() const;

  std::vector<std::unique_ptr<RedisServer>> shards_;
};

}  // namespace quivane::testing
