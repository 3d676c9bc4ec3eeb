// The real quivane binary as a child process of the benchmark: persistent
// mode, pacing off, daemon mode, on a free loopback port, with its home and
// log in a scratch directory. Owned by the scenario that starts it and used
// from that scenario's thread only; killed and reaped when the object goes,
// when the benchmark is interrupted, and when the benchmark itself dies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quivane::bench {

// CPU time the server has used so far, in seconds. The process's main thread
// is the one that serves every socket and runs the dispatcher; the others are
// the blocking pool, LevelDB's compaction and the periodic tasks.
// With the store in Redis, `redis` is the CPU of all its redis-server
// processes and `redisShards` that of each, in the order of `--redis`.
// `machineBusy` is every core's time not idle, whoever used it: beside the
// others it tells whether the cores, not Redis, were the limit.
struct ServerCpu {
  double ioThread = 0;
  double otherThreads = 0;
  double redis = 0;
  std::vector<double> redisShards;
  double machineBusy = 0;

  ServerCpu operator-(const ServerCpu& earlier) const {
    ServerCpu difference{ioThread - earlier.ioThread, otherThreads - earlier.otherThreads,
                         redis - earlier.redis, redisShards, machineBusy - earlier.machineBusy};
    for (size_t i = 0; i < difference.redisShards.size() && i < earlier.redisShards.size(); ++i) {
      difference.redisShards[i] -= earlier.redisShards[i];
    }
    return difference;
  }
};

// A redis-server of the benchmark's own (no persistence, loopback only, a
// free port), killed when the object goes or the benchmark dies.
class RedisChild {
 public:
  // Throws std::runtime_error when it cannot be started or does not listen.
  // `cluster`: a Redis Cluster node (its bus on another free port), alone
  // until it meets the others.
  static std::unique_ptr<RedisChild> Start(const std::filesystem::path& dir, bool cluster = false);
  ~RedisChild();
  RedisChild(const RedisChild&) = delete;
  RedisChild& operator=(const RedisChild&) = delete;

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  uint16_t busPort() const { return busPort_; }
  // Drops every key, so each scenario starts from an empty Redis.
  void Flush() const;
  // utime + stime of the redis-server process so far, in seconds (of the
  // process running now, after a Restart).
  double Cpu() const;

  // Freezes the process (SIGSTOP): its connections stay open and nothing
  // answers, as a host that hangs. Thaw (SIGCONT) lets it go on.
  void Freeze() const;
  void Thaw() const;
  // Stops it outright (SHUTDOWN SAVE: its data set written to its folder, its
  // connections closed), then starts it again on the same port and folder,
  // where it loads that data set. Throw std::runtime_error on failure.
  void Stop();
  void Restart();

 private:
  RedisChild(std::filesystem::path dir, uint16_t port, uint16_t busPort, bool cluster)
      : dir_(std::move(dir)), port_(port), busPort_(busPort), cluster_(cluster) {}
  // Forks the redis-server and waits until it listens.
  void Spawn();
  std::filesystem::path dir_;
  uint16_t port_;
  uint16_t busPort_;
  bool cluster_;
  pid_t pid_ = -1;
};

// The Redis of the store: one redis-server per shard, each started as above,
// given to the server as one comma-separated `--redis` list in this order.
class RedisShards {
 public:
  // Starts `count` servers in <dir>/shard<i>; throws as RedisChild::Start.
  // `cluster`: they are made one Redis Cluster, each master with its even
  // share of the slots, given as one redis-cluster:// URL.
  static std::unique_ptr<RedisShards> Start(const std::filesystem::path& dir, int count,
                                            bool cluster = false);

  size_t size() const { return shards_.size(); }
  RedisChild& shard(size_t index) const { return *shards_[index]; }
  std::string urls() const;
  // Empties every shard.
  void Flush() const;
  // utime + stime of each shard's redis-server so far, in seconds.
  std::vector<double> Cpu() const;

 private:
  std::vector<std::unique_ptr<RedisChild>> shards_;
  bool cluster_ = false;
};

// Makes SIGINT, SIGTERM and SIGHUP kill the running server child before the
// benchmark ends. Call once, before the first Start.
void KillServerOnSignals();

class ServerChild {
 public:
  // Starts `binary run -p -i 0 -d -l <dir>/log -s <port>` with HOME=<dir>/home
  // (both made here), plus `--redis` with the URLs of `redis` when given
  // (their CPU is then counted too). Throws std::runtime_error when no port
  // or process can be had. Only one server child exists at a time.
  static std::unique_ptr<ServerChild> Start(const std::string& binary,
                                            const std::filesystem::path& dir,
                                            const RedisShards* redis = nullptr);
  ~ServerChild();
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  // Waits until the server accepts connections on 127.0.0.1; false when it
  // ended first or `limit` passed.
  bool WaitUntilListening(std::chrono::seconds limit);
  // False once the process has ended.
  bool IsRunning();
  // CPU used so far, by thread group (zeros once the process is gone).
  ServerCpu Cpu() const;
  // The end of its log file and of its output, for a failure report.
  std::string LogTail() const;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  ServerChild(std::filesystem::path dir, uint16_t port, pid_t pid, const RedisShards* redis)
      : dir_(std::move(dir)), port_(port), pid_(pid), redis_(redis) {}
  void Kill();

  std::filesystem::path dir_;
  uint16_t port_;
  pid_t pid_;
  const RedisShards* redis_;
};

}  // namespace quivane::bench
