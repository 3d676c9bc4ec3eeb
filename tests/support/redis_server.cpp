/*
 * Starts single redis-server and Sentinel processes for tests and talks to them through hiredis. A
 * server keeps its port and directory for the object's life, so it can be stopped or killed and
 * started again at the same address. Readiness is judged by a PING through RedisCommandAt, which
 * opens a new connection for each command and turns the reply, or its absence, into text. pid_
 * tells whether there is a process to signal; it goes back to -1 once the server has been reaped.
 */
#include "support/redis_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/child.h"
#include "support/poll.h"
#include "support/ws_client.h"

namespace quivane::testing {

namespace fs = std::filesystem;

namespace {

std::string FindBinary() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      fs::path candidate = fs::path(dir) / "redis-server";
      if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return ::access("/usr/bin/redis-server", X_OK) == 0 ? "/usr/bin/redis-server" : "";
}

// Flattens a reply to text: array elements go on lines of their own, nested ones included, so the
// nesting is lost. Errors get a prefix, and reply types without a case here read as "(nil)".
std::string ReplyText(const redisReply* reply) {
  if (reply == nullptr) return "(no reply)";
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      // Built with the length, since a value may contain zero bytes.
      return std::string(reply->str, reply->len);
    case REDIS_REPLY_ERROR:
      return "(error) " + std::string(reply->str, reply->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply->integer);
    case REDIS_REPLY_ARRAY: {
      std::string text;
      for (size_t i = 0; i < reply->elements; ++i) {
        if (i > 0) text += "\n";
        text += ReplyText(reply->element[i]);
      }
      return text;
    }
    default:
      return "(nil)";
  }
}

}  // namespace

bool RedisServer::Available() { return !FindBinary().empty(); }

RedisServer::RedisServer(std::vector<std::string> extraArgs)
    : extraArgs_(std::move(extraArgs)), port_(FreePort()) {
  // The password must be known before Start, whose PING would otherwise be refused. The bound i +
  // 1 leaves out a last argument with no value after it.
  for (size_t i = 0; i + 1 < extraArgs_.size(); ++i) {
    if (extraArgs_[i] == "--requirepass") password_ = extraArgs_[i + 1];
  }
  Start();
}

RedisServer::RedisServer(std::vector<std::string> extraArgs, std::string host,
                         std::vector<std::string> wrapper)
    : extraArgs_(std::move(extraArgs)),
      host_(std::move(host)),
      wrapper_(std::move(wrapper)),
      port_(FreePort()) {
  for (size_t i = 0; i + 1 < extraArgs_.size(); ++i) {
    if (extraArgs_[i] == "--requirepass") password_ = extraArgs_[i + 1];
  }
  Start();
}

RedisServer::~RedisServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Returns at once when there is already a process. Restarting after Stop or Kill uses the same
// port and directory, so data saved there is loaded again.
bool RedisServer::Start(std::chrono::seconds deadline) {
  if (pid_ > 0) return true;
  std::string binary = FindBinary();
  if (binary.empty()) return false;
  // clang-format off
  std::vector<std::string> args{binary,
                                "--port", std::to_string(port_),
                                "--bind", host_,
                                "--save", "",
                                "--appendonly", "no",
                                "--dir", dir_.path(),
                                "--daemonize", "no",
                                "--logfile", dir_ / "redis.log"};
  // clang-format on
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  // The wrapper goes in front of the binary and becomes the command that is run, so pid_ is the
  // pid of the process started from it.
  args.insert(args.begin(), wrapper_.begin(), wrapper_.end());
  pid_ = SpawnChild(std::move(args));
  bool answering = false;
  PollUntil(
      [&] {
        // Checked before the PING, so a server that exits early ends the wait at once. `answering`
        // stays false then, which is why it is returned and not the poll's result.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          return true;  // ended first
        }
        // Command authenticates first when there is a password; while Redis
        // loads its data it answers LOADING, which is not ready yet.
        answering = Command({"PING"}) == "PONG";
        return answering;
      },
      deadline, std::chrono::milliseconds(20));
  return answering;
}

// A stopped process keeps its sockets open, so clients see a server that is silent, not one that
// has gone.
void RedisServer::Pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void RedisServer::Stop(bool keepData) {
  if (pid_ <= 0) return;
  Resume();  // a paused one hears nothing
  if (keepData) {
    // SHUTDOWN SAVE writes the data even though the empty --save option turns off automatic
    // snapshots.
    Command({"SHUTDOWN", "SAVE"});
  } else {
    ::kill(pid_, SIGTERM);
  }
  // This wait has no limit; it lasts until the server has finished its shutdown.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// A crash: nothing is saved on the way out. SIGKILL also ends a paused process, so no Resume is
// needed.
void RedisServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string RedisServer::Command(const std::vector<std::string>& args) const {
  return RedisCommandAt(port_, args, password_, host_);
}

// Nothing carries over between calls, such as a selected database or an open transaction. Failures
// come back as text, so callers compare with the exact reply they expect.
std::string RedisCommandAt(uint16_t port, const std::vector<std::string>& args,
                           const std::string& password, const std::string& host) {
  // Five seconds for connecting, and again for each read or write, so a paused server gives "(no
  // reply)" instead of blocking for good.
  timeval timeout{5, 0};
  redisContext* context = redisConnectWithTimeout(host.c_str(), port, timeout);
  if (context == nullptr || context->err) {
    if (context) redisFree(context);
    return "(no connection)";
  }
  redisSetTimeout(context, timeout);
  if (!password.empty()) {
    // A refused password is not reported here; it shows in the reply to the command itself.
    auto* auth = static_cast<redisReply*>(redisCommand(context, "AUTH %s", password.c_str()));
    if (auth) freeReplyObject(auth);
  }
  // Passing lengths lets arguments contain spaces and zero bytes. The pointers refer to `args`,
  // which outlives the call.
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
  std::string text = ReplyText(reply);
  if (reply) freeReplyObject(reply);
  redisFree(context);
  return text;
}

RedisSentinel::RedisSentinel(const std::string& masterName, uint16_t masterPort, int quorum,
                             const std::string& masterHost)
    : port_(FreePort()) {
  std::string binary = FindBinary();
  if (binary.empty()) return;
  const fs::path config = dir_ / "sentinel.conf";
  {
    // The inner block closes the file before Sentinel starts, so the whole configuration is on
    // disk when it is read. Sentinel also needs a file it can write to, since it keeps its state
    // there.
    std::ofstream out(config);
    out << "port " << port_ << "\nbind 127.0.0.1\ndaemonize no\n"
        << "dir " << dir_.path() << "\nlogfile " << (dir_ / "sentinel.log") << "\n"
        << "sentinel announce-ip 127.0.0.1\n"
        << "sentinel monitor " << masterName << " " << masterHost << " " << masterPort << " "
        << quorum << "\nsentinel down-after-milliseconds " << masterName << " 1000\n"
        << "sentinel failover-timeout " << masterName << " 4000\n";
  }
  std::vector<std::string> args{binary, config.string(), "--sentinel"};
  pid_ = SpawnChild(std::move(args));
  // The poll also ends when the process exits, so its result alone does not show that Sentinel
  // answers.
  const bool answering = PollUntil(
      [&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_ || Command({"PING"}) == "PONG"; },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
  if (!answering || Command({"PING"}) != "PONG") {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

RedisSentinel::~RedisSentinel() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace quivane::testing
