// A real redis-server for tests: started on a free loopback port in a
// temporary folder (`--save '' --appendonly no`, no service manager), waited
// for until it answers, stopped and removed when the object goes. It can be
// stopped and started again on the same port. One test thread uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quivane::testing {

class RedisServer {
 public:
  // Starts at once; `extraArgs` go on the command line (e.g.
  // {"--requirepass", "secret"}). Check started() (a missing binary or a
  // server that never answers leaves it false).
  explicit RedisServer(std::vector<std::string> extraArgs = {});
  // The same bound to `host` instead of 127.0.0.1, started through
  // `wrapper` (say, into a network namespace: NetworkIsland::Wrapper).
  RedisServer(std::vector<std::string> extraArgs, std::string host,
              std::vector<std::string> wrapper);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Whether a redis-server binary can be found (PATH, then /usr/bin).
  static bool Available();

  // Starts the server on its port (again) and waits until it answers.
  bool Start(std::chrono::seconds deadline = std::chrono::seconds(20));
  // Stops it and waits until it is gone. `keepData`: SHUTDOWN SAVE, so a
  // later Start loads what it held; otherwise it ends without saving.
  void Stop(bool keepData = false);
  // Ends it with SIGKILL, as a crash would.
  void Kill();
  // Freezes it (SIGSTOP): connections stay open and nothing is answered,
  // as a Redis that takes its time; Resume (SIGCONT) lets it go on.
  void Pause();
  void Resume();

  bool started() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  std::string url() const { return "redis://" + host_ + ":" + std::to_string(port_); }
  const std::string& dir() const { return dir_.path(); }

  // Runs one command on a fresh connection (AUTH first when the server was
  // started with --requirepass). The reply as text: strings and statuses as
  // they are, integers in decimal, errors prefixed "(error) ", nil as
  // "(nil)", arrays as their elements joined by "\n".
  std::string Command(const std::vector<std::string>& args) const;

 private:
  std::vector<std::string> extraArgs_;
  std::string host_ = "127.0.0.1";
  std::vector<std::string> wrapper_;
  std::string password_;
  uint16_t port_;
  TempDir dir_{"quivane-redis"};
  pid_t pid_ = -1;
};

// Runs one command on a fresh connection to 127.0.0.1:port (AUTH first with
// a password) and returns the reply as RedisServer::Command does.
std::string RedisCommandAt(uint16_t port, const std::vector<std::string>& args,
                           const std::string& password = "", const std::string& host = "127.0.0.1");

// A Sentinel (redis-server --sentinel) on a free loopback port that watches
// the master `masterName` at masterHost:masterPort, with `quorum` votes to
// agree that it is down; it counts a master down after 1 s without answer.
// It tells the other sentinels its loopback address, whatever address it
// reaches the master from. Stopped and removed when the object goes.
class RedisSentinel {
 public:
  RedisSentinel(const std::string& masterName, uint16_t masterPort, int quorum,
                const std::string& masterHost = "127.0.0.1");
  ~RedisSentinel();
  RedisSentinel(const RedisSentinel&) = delete;
  RedisSentinel& operator=(const RedisSentinel&) = delete;

  bool started() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  std::string Command(const std::vector<std::string>& args) const {
    return RedisCommandAt(port_, args);
  }

 private:
  uint16_t port_;
  TempDir dir_{"quivane-sentinel"};
  pid_t pid_ = -1;
};

}  // namespace quivane::testing
