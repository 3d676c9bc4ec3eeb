// A real Redis Cluster for tests: redis-server processes in cluster mode on
// free loopback ports (each with its bus port, port + 10000, free too), made
// into a cluster of masters with a replica each by `redis-cli --cluster
// create`, and waited for until every node says cluster_state:ok and each
// replica is in sync. Nodes can be killed (a crash), added as masters, and
// slots moved with `redis-cli --cluster reshard`. Everything is killed and
// removed when the object goes. One test thread uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace quivane::testing {

class RedisCluster {
 public:
  // `masters` masters with `replicasEach` replicas each. Check started().
  explicit RedisCluster(int masters = 3, int replicasEach = 1);
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // Whether redis-server and redis-cli can be found.
  static bool Available();

  bool started() const { return started_; }
  // "redis-cluster://127.0.0.1:P1,127.0.0.1:P2" (the first two nodes).
  std::string url() const;
  size_t nodeCount() const { return nodes_.size(); }
  uint16_t port(size_t node) const { return nodes_[node].port; }
  bool alive(size_t node) const { return nodes_[node].pid > 0; }
  // The node's id in the cluster (CLUSTER MYID).
  std::string NodeId(size_t node) const;
  // Runs one command on a node, as RedisCommandAt does.
  std::string Command(size_t node, const std::vector<std::string>& args) const;

  // The node that serves `slot` now, by the first live node's CLUSTER
  // SLOTS; -1 when none says.
  int MasterOfSlot(uint16_t slot) const;
  // The live masters, by index.
  std::vector<size_t> Masters() const;

  // Kills node `node` (SIGKILL) and waits until one of its replicas serves
  // its slots and every live node says cluster_state:ok. The node that took
  // over, or -1 when none did in time.
  int KillAndWaitForFailover(size_t node);

  // Starts a killed node again on its port with its own cluster
  // configuration (so it rejoins as what it was, a master that lost its
  // slots turning into a replica of the node that took them) and waits until
  // it is in sync with its master and the cluster settled.
  bool Revive(size_t node);

  // Moves `slots` slots from node `from` to node `to` with redis-cli, which
  // migrates their keys; false (with its output in `output`) when it failed.
  bool Reshard(size_t from, size_t to, int slots, std::string* output = nullptr);
  // Starts a new empty node and adds it to the cluster as a master with no
  // slots; its index, or -1.
  int AddMaster();
  // Every live node agrees on the owner of every slot and says
  // cluster_state:ok.
  bool Settled() const;

 private:
  struct Node {
    uint16_t port = 0;
    pid_t pid = -1;
    std::string dir;
  };
  // Starts a node on fresh ports (again on others if the first ones were
  // taken meanwhile); false when none answers.
  bool StartNode(Node& node);
  // Starts `node` on its port; false when it does not answer.
  bool Launch(Node& node);
  std::vector<std::pair<int, int>> SlotsOf(size_t node) const;
  // Runs redis-cli with `args`; its exit status, and what it wrote in `output`.
  int RedisCli(const std::vector<std::string>& args, std::string* output) const;

  TempDir dir_{"quivane-redis-cluster"};
  std::vector<Node> nodes_;
  bool started_ = false;
};

}  // namespace quivane::testing
