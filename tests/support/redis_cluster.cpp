/*
 * Runs redis-server processes as a cluster and watches them from outside. Nodes are started
 * through Launch, and each later question is a fresh command to a node whose text reply is picked
 * apart here; cluster-wide changes go through redis-cli. Since nodes learn of changes at different
 * times, the operations that change the cluster poll, mostly on Settled, before they report
 * success. A node's index in nodes_ stays the same for the object's life, and a pid of -1 marks it
 * as dead, which keeps it out of the checks on live nodes.
 */
#include "support/redis_cluster.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "support/child.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/redis_server.h"

namespace quivane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Takes the first executable match in PATH order, skipping empty entries, then tries /usr/bin; an
// empty string means not found.
std::string Find(const std::string& name) {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      fs::path candidate = fs::path(dir) / name;
      if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  const std::string fallback = "/usr/bin/" + name;
  return ::access(fallback.c_str(), X_OK) == 0 ? fallback : "";
}

// The probe socket is closed again at once, so the port is only known to have been free a moment
// ago. StartNode makes up for that by retrying.
bool Bindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A port whose bus port (+10000) is free too, both below the range the
// system hands out for outgoing connections (which could take the bus port
// between this check and the node's start).
uint16_t FreeNodePort() {
  // Seeded once per process, so test processes running side by side are unlikely to try the same
  // ports in the same order.
  static std::mt19937 random(std::random_device{}());
  // The bus ports then run from 30000 to 32700, below 32768, where Linux's default outgoing range
  // begins.
  std::uniform_int_distribution<int> pick(20000, 22700);
  for (;;) {
    const auto port = static_cast<uint16_t>(pick(random));
    if (Bindable(port) && Bindable(static_cast<uint16_t>(port + 10000))) return port;
  }
}

// Reads one value from INFO-style text: "role:slave\r\n" gives "slave" for "role". A missing name
// gives an empty string, so an error text such as "(no connection)" matches no expected value in
// the callers.
std::string Field(const std::string& info, const std::string& name) {
  const size_t at = info.find(name + ":");
  if (at == std::string::npos) return "";
  const size_t begin = at + name.size() + 1;
  return info.substr(begin, info.find_first_of("\r\n", begin) - begin);
}

}  // namespace

bool RedisCluster::Available() {
  return !Find("redis-server").empty() && !Find("redis-cli").empty();
}

// Each early return leaves started_ false, and the nodes started so far stay in nodes_ for the
// destructor to kill.
RedisCluster::RedisCluster(int masters, int replicasEach) {
  if (!Available()) return;
  // 3 masters with 1 replica each make 3 * (1 + 1) = 6 nodes. Their roles are handed out by
  // redis-cli, so ask Masters() instead of going by index.
  nodes_.resize(static_cast<size_t>(masters * (1 + replicasEach)));
  for (size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].dir = dir_ / ("node" + std::to_string(i));
    fs::create_directories(nodes_[i].dir);
    if (!StartNode(nodes_[i])) return;
  }
  std::vector<std::string> create{"--cluster", "create"};
  for (const Node& node : nodes_) create.push_back("127.0.0.1:" + std::to_string(node.port));
  create.insert(create.end(),
                {"--cluster-replicas", std::to_string(replicasEach), "--cluster-yes"});
  if (RedisCli(create, nullptr) != 0) return;
  // Every node agrees and every replica has its master's data.
  started_ = PollUntil(
      [&] {
        if (!Settled()) return false;
        for (size_t i = 0; i < nodes_.size(); ++i) {
          const std::string info = Command(i, {"INFO", "replication"});
          // Only replicas report master_link_status; a master would fail this test for want of the
          // field.
          if (Field(info, "role") == "slave" && Field(info, "master_link_status") != "up") {
            return false;
          }
        }
        return true;
      },
      60s, 50ms);
}

// The processes are killed and reaped here, before the members are destroyed, so no node is still
// writing in dir_ when it goes.
RedisCluster::~RedisCluster() {
  for (Node& node : nodes_) {
    if (node.pid > 0) {
      ::kill(node.pid, SIGKILL);
      ::waitpid(node.pid, nullptr, 0);
    }
  }
}

bool RedisCluster::StartNode(Node& node) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    node.port = FreeNodePort();
    // A failed attempt may have left a cluster configuration behind. It is removed here and not in
    // Launch, because Revive relies on Launch keeping the node's identity.
    fs::remove(fs::path(node.dir) / "nodes.conf");
    if (Launch(node)) return true;  // else a port taken meanwhile: another pair
  }
  return false;
}

bool RedisCluster::Launch(Node& node) {
  // clang-format off
  node.pid = SpawnChild({Find("redis-server"),
                    "--port", std::to_string(node.port),
                    "--bind", "127.0.0.1",
                    "--cluster-enabled", "yes",
                    "--cluster-config-file", "nodes.conf",
                    // A dead master is noticed, and its replica elected,
                    // within seconds; a node starved of CPU for a moment on
                    // a busy machine is not taken for dead.
                    "--cluster-node-timeout", "2500",
                    // A replica whose link was slow under load still stands
                    // for election: the tests kill masters whose replicas
                    // have every write they waited for.
                    "--cluster-replica-validity-factor", "0",
                    "--save", "",
                    "--appendonly", "no",
                    "--dir", node.dir,
                    "--daemonize", "no",
                    "--logfile", node.dir + "/redis.log"},
                   node.dir + "/output");
  // clang-format on
  bool ended = false;
  // The poll stops on either outcome: the process has ended, or it answers. waitpid reaps an ended
  // child, so `ended` must keep the code below from signalling a pid that is no longer ours.
  PollUntil(
      [&] {
        if (::waitpid(node.pid, nullptr, WNOHANG) == node.pid) return ended = true;
        return RedisCommandAt(node.port, {"PING"}) == "PONG";
      },
      20s, 20ms);
  if (!ended && RedisCommandAt(node.port, {"PING"}) == "PONG") return true;
  if (!ended) {
    ::kill(node.pid, SIGKILL);
    ::waitpid(node.pid, nullptr, 0);
  }
  // alive() goes by this value, so a node that failed to start counts as dead.
  node.pid = -1;
  return false;
}

bool RedisCluster::Revive(size_t node) {
  if (alive(node) || !Launch(nodes_[node])) return false;
  // Requires the replica role, so a former master whose slots nobody took over runs into the 60 s
  // limit and gives false.
  return PollUntil(
      [&] {
        const std::string info = Command(node, {"INFO", "replication"});
        return Field(info, "role") == "slave" && Field(info, "master_link_status") == "up" &&
               Settled();
      },
      60s, 50ms);
}

// Reads the first two nodes unchecked, so the cluster must have at least two. A killed node stays
// in the URL.
std::string RedisCluster::url() const {
  return "redis-cluster://127.0.0.1:" + std::to_string(nodes_[0].port) +
         ",127.0.0.1:" + std::to_string(nodes_[1].port);
}

std::string RedisCluster::Command(size_t node, const std::vector<std::string>& args) const {
  return RedisCommandAt(nodes_[node].port, args);
}

std::string RedisCluster::NodeId(size_t node) const { return Command(node, {"CLUSTER", "MYID"}); }

int RedisCluster::RedisCli(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> command{Find("redis-cli")};
  command.insert(command.end(), args.begin(), args.end());
  // Shared by all clusters in the process and not locked, which is enough for one test thread.
  // Each run gets an output file of its own.
  static int runs = 0;
  const std::string outputPath = dir_ / ("redis-cli-" + std::to_string(++runs));
  pid_t pid = SpawnChild(std::move(command), outputPath);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output) *output = ReadFile(outputPath);
  // -1 stands for a redis-cli that a signal ended.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The slot ranges a node's own CLUSTER NODES line says it serves (without
// those being migrated or imported, written in brackets).
std::vector<std::pair<int, int>> RedisCluster::SlotsOf(size_t node) const {
  std::vector<std::pair<int, int>> ranges;
  std::stringstream nodes(Command(node, {"CLUSTER", "NODES"}));
  for (std::string line; std::getline(nodes, line);) {
    if (line.find("myself") == std::string::npos) continue;
    std::stringstream words(line);
    std::string word;
    // Skips the eight fields from the node id to the link state; the slots follow them. A replica
    // has none, so its result is empty.
    for (int field = 0; field < 8 && words >> word; ++field) {
    }
    while (words >> word) {
      if (word.front() == '[') continue;
      const size_t dash = word.find('-');
      // Both ends are inclusive: "0-5460" gives (0, 5460), and a lone "7000" gives (7000, 7000).
      const int first = std::stoi(word.substr(0, dash));
      ranges.emplace_back(first,
                          dash == std::string::npos ? first : std::stoi(word.substr(dash + 1)));
    }
  }
  return ranges;
}

// Asks each live master about its own slots, in index order, and takes the first that claims this
// one. Right after a failover the answer can run ahead of the other nodes' view, so callers pair
// it with Settled.
int RedisCluster::MasterOfSlot(uint16_t slot) const {
  for (size_t i : Masters()) {
    for (auto [first, last] : SlotsOf(i)) {
      if (slot >= first && slot <= last) return static_cast<int>(i);
    }
  }
  return -1;
}

std::vector<size_t> RedisCluster::Masters() const {
  std::vector<size_t> masters;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (alive(i) && Field(Command(i, {"INFO", "replication"}), "role") == "master") {
      masters.push_back(i);
    }
  }
  return masters;
}

// Builds a text of slot owners from each live node's view and compares it with the first. Masters
// without slots and replicas are left out, so a node that has just joined without slots does not
// show here.
bool RedisCluster::Settled() const {
  std::string reference;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!alive(i)) continue;
    if (Field(Command(i, {"CLUSTER", "INFO"}), "cluster_state") != "ok") return false;
    // Each node's view of who serves which slots, without the flags and
    // link state that differ from node to node.
    std::set<std::string> owners;
    // The set sorts the entries, as nodes may list one another in different orders.
    std::stringstream nodes(Command(i, {"CLUSTER", "NODES"}));
    for (std::string line; std::getline(nodes, line);) {
      std::stringstream words(line);
      std::vector<std::string> fields;
      for (std::string word; words >> word;) fields.push_back(word);
      // "fail?" (suspected) matches as well as "fail" (agreed). A failed node without slots no
      // longer matters and is skipped.
      if (fields.size() < 3 || fields[2].find("fail") != std::string::npos) {
        if (fields.size() > 8) return false;  // a failed node still named with slots
        continue;
      }
      std::string entry = fields[0];
      for (size_t f = 8; f < fields.size(); ++f) {
        if (fields[f].front() == '[') return false;  // a migration under way
        entry += " " + fields[f];
      }
      if (fields.size() > 8) owners.insert(entry);
    }
    std::string view;
    for (const std::string& owner : owners) view += owner + "\n";
    if (reference.empty()) {
      reference = view;
    } else if (view != reference) {
      return false;
    }
  }
  // With no live node, or none that names an owner, there is nothing to agree on.
  return !reference.empty();
}

int RedisCluster::KillAndWaitForFailover(size_t node) {
  // Read before the kill, since a dead node cannot answer. A node without slots gives -1 and is
  // left running.
  const std::vector<std::pair<int, int>> slots = SlotsOf(node);
  if (slots.empty()) return -1;
  // Its replica, known before it goes.
  std::optional<size_t> replica;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (i == node || !alive(i)) continue;
    const std::string info = Command(i, {"INFO", "replication"});
    // The port alone identifies the master, because all nodes share one address.
    if (Field(info, "role") == "slave" &&
        Field(info, "master_port") == std::to_string(nodes_[node].port)) {
      replica = i;
    }
  }
  ::kill(nodes_[node].pid, SIGKILL);
  ::waitpid(nodes_[node].pid, nullptr, 0);
  // Must come before the polling: Settled and Masters would otherwise go on asking the dead node
  // and never see the cluster as whole.
  nodes_[node].pid = -1;
  int promoted = -1;
  auto takenOver = [&] {
    // The first slot stands for all of them, as a replica takes over its master's slots together.
    promoted = MasterOfSlot(static_cast<uint16_t>(slots.front().first));
    return promoted >= 0 && Settled();
  };
  if (PollUntil(takenOver, 30s, 50ms)) return promoted;
  // On a machine busy enough that the election keeps timing out, the
  // replica is told to take over without the old master's agreement (it
  // is dead): still the cluster's own failover, with a new epoch.
  if (replica) Command(*replica, {"CLUSTER", "FAILOVER", "FORCE"});
  PollUntil(takenOver, 60s, 50ms);
  // Checked once more because `promoted` may hold a node from a poll that ended before the cluster
  // settled.
  return promoted >= 0 && Settled() ? promoted : -1;
}

bool RedisCluster::Reshard(size_t from, size_t to, int slots, std::string* output) {
  std::string text;
  const int status =
      RedisCli({"--cluster", "reshard", "127.0.0.1:" + std::to_string(nodes_[from].port),
                "--cluster-from", NodeId(from), "--cluster-to", NodeId(to), "--cluster-slots",
                std::to_string(slots), "--cluster-yes"},
               &text);
  // Handed over before the result is judged, so the caller has redis-cli's text for a failure too.
  if (output) *output = text;
  // An exit status of 0 means the slots were moved; the other nodes may still need a moment to
  // learn of it.
  return status == 0 && PollUntil([&] { return Settled(); }, 60s, 50ms);
}

int RedisCluster::AddMaster() {
  Node node;
  node.dir = dir_ / ("node" + std::to_string(nodes_.size()));
  fs::create_directories(node.dir);
  if (!StartNode(node)) return -1;
  // Stored before it joins, so the destructor also kills a node whose joining fails. In that case
  // it still counts in nodeCount().
  nodes_.push_back(node);
  const size_t index = nodes_.size() - 1;
  if (RedisCli({"--cluster", "add-node", "127.0.0.1:" + std::to_string(node.port),
                "127.0.0.1:" + std::to_string(nodes_[0].port)},
               nullptr) != 0) {
    return -1;
  }
  const std::string id = NodeId(index);
  // Settled compares slot owners only and would pass before anyone knew the empty newcomer, so
  // each live node must also list its id.
  const bool known = PollUntil(
      [&] {
        for (size_t i = 0; i < nodes_.size(); ++i) {
          if (alive(i) && Command(i, {"CLUSTER", "NODES"}).find(id) == std::string::npos) {
            return false;
          }
        }
        return Settled();
      },
      60s, 50ms);
  return known ? static_cast<int>(index) : -1;
}

}  // namespace quivane::testing
