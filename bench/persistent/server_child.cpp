// Starting, watching and killing the server child. The pid of the running
// child is also kept in a process-wide atomic so that a signal handler can
// kill it; prctl(PR_SET_PDEATHSIG) covers the benchmark being killed outright.
#include "server_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

// Forks the benchmark's server and redis-server processes, finds out by connecting to their
// loopback ports when they are ready, reads their CPU time from /proc, and ends and reaps them.
// The Redis shards start first, because their URLs go into the server's arguments; the server
// object then keeps a plain pointer to them for its CPU readings, so they must outlive it. Each
// child object holds its process's pid, and -1 means there is nothing left to signal or reap.
// Waiting and the redis-cli commands block the calling thread.
extern char** environ;

namespace quivane::bench {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The child the signal handler must kill; 0 when none runs.
std::atomic<pid_t> runningChild{0};

// How much of the log and output a failure report shows.
constexpr size_t kLogTailBytes = 2000;

// Runs inside a signal handler, so it keeps to an atomic load and plain signal calls. Restoring
// the default action and raising the signal again makes the benchmark end with that signal as its
// exit cause. The redis-servers are not in runningChild; their parent-death signal ends them.
void KillChildAndDie(int signal) {
  pid_t child = runningChild.load();
  // A pid of 0 must not reach kill, which would signal the benchmark's whole process group.
  if (child > 0) ::kill(child, SIGKILL);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// A port nobody listens on right now: the kernel's pick for a socket bound
// to port 0, released again for the server to take.
uint16_t FreeLoopbackPort() {
  // The context is not run: the acceptor's constructor binds and listens synchronously, and throws
  // when it cannot.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// Reads the whole file and keeps its last kLogTailBytes. A file that cannot be opened gives an
// empty string, so a failure report can still be built.
std::string TailOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > kLogTailBytes ? all.substr(all.size() - kLogTailBytes) : all;
}

// utime + stime of one /proc/<pid>/task/<tid>/stat record, in seconds.
double ThreadCpuSeconds(const fs::path& statPath) {
  std::ifstream in(statPath);
  std::string record;
  std::getline(in, record);
  // The command name may hold blanks; the fields after it are plain.
  size_t close = record.rfind(')');
  // A thread can end between the directory listing and this read; the record is then empty and
  // counts as no time.
  if (close == std::string::npos) return 0;
  // Skipping two characters, the bracket and the blank, makes the state the first field read,
  // which is why the index starts at 3.
  std::istringstream fields(record.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, utime 250 and stime 50 give 3.0
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Time all cores spent on anything but idling (and waiting for I/O), from
// the first line of /proc/stat, in seconds.
double MachineBusySeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long ticks[8] = {};
  in >> cpu;
  // Reading stops after eight fields because the guest times that follow are already contained in
  // user and nice.
  for (unsigned long long& field : ticks) in >> field;
  // user nice system idle iowait irq softirq steal
  const unsigned long long busy = ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6] + ticks[7];
  return static_cast<double>(busy) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

void KillServerOnSignals() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, KillChildAndDie);
}

// The strings and pointer arrays are built before the fork, so the child needs just system calls
// on ready data until execve.
std::unique_ptr<ServerChild> ServerChild::Start(const std::string& binary, const fs::path& dir,
                                                const RedisShards* redis) {
  fs::create_directories(dir / "home");
  const uint16_t port = FreeLoopbackPort();
  std::vector<std::string> args{binary, "run",
                                "-p",   "-i",
                                "0",    "-d",
                                "-l",   (dir / "log").string(),
                                "-s",   std::to_string(port)};
  if (redis != nullptr) {
    args.push_back("--redis");
    args.push_back(redis->urls());
  }
  std::vector<std::string> env{"HOME=" + (dir / "home").string()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Matching at position 0 drops the inherited HOME, which would otherwise stand beside the new
    // one; a name such as HOMEPATH does not match and is kept.
    if (std::string_view(*entry).rfind("HOME=", 0) != 0) env.emplace_back(*entry);
  }
  // These arrays point into the strings of args and env, so neither vector may change from here
  // on. execve finds the end of each array by its null pointer.
  std::vector<char*> rawArgs, rawEnv;
  for (auto& arg : args) rawArgs.push_back(arg.data());
  rawArgs.push_back(nullptr);
  for (auto& entry : env) rawEnv.push_back(entry.data());
  rawEnv.push_back(nullptr);
  const std::string output = (dir / "output").string();
  const pid_t parent = ::getpid();

  // A failure in the child after this point shows as exit status 127, not as an exception: Start
  // still returns an object, and WaitUntilListening then reports false.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The server must not outlive a benchmark that was killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the benchmark died between fork and prctl, no death signal would come; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    // Standard output and error share this one open file and its offset, so neither overwrites the
    // other's text.
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(rawArgs[0], rawArgs.data(), rawEnv.data());
    ::_exit(127);
  }
  runningChild = pid;
  return std::unique_ptr<ServerChild>(new ServerChild(dir, port, pid, redis));
}

std::unique_ptr<RedisChild> RedisChild::Start(const fs::path& dir, bool cluster) {
  fs::create_directories(dir);
  const uint16_t port = FreeLoopbackPort();
  const uint16_t busPort = cluster ? FreeLoopbackPort() : 0;
  // Owned before Spawn runs, so that when the wait for the port times out, the destructor kills
  // and reaps the process.
  std::unique_ptr<RedisChild> child(new RedisChild(dir, port, busPort, cluster));
  child->Spawn();
  return child;
}

void RedisChild::Spawn() {
  const std::string output = (dir_ / "redis-output").string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Opened before the chdir, since a relative path would resolve differently after it. Appending
    // keeps the output from before a Restart.
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Redis keeps its snapshot and nodes.conf in the working directory, so a restarted process
    // finds what the stopped one saved.
    if (out < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    const std::string portText = std::to_string(port_);
    const std::string busText = std::to_string(busPort_);
    if (cluster_) {
      ::execlp("redis-server", "redis-server", "--port", portText.c_str(), "--bind", "127.0.0.1",
               "--save", "", "--appendonly", "no", "--cluster-enabled", "yes", "--cluster-port",
               busText.c_str(), "--cluster-config-file", "nodes.conf", static_cast<char*>(nullptr));
    }
    ::execlp("redis-server", "redis-server", "--port", portText.c_str(), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", "no", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Stored before the wait below, because the destructor needs it if that wait throws.
  pid_ = pid;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    if (!ec) return;
    // The process ended early and is now reaped; clearing pid_ keeps the destructor from
    // signalling a pid that may be reused.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("redis-server did not start: " + TailOf(output));
}

void RedisChild::Freeze() const {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisChild::Thaw() const {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void RedisChild::Stop() {
  if (pid_ <= 0) return;
  // redis-cli sees the connection close as the server ends; its status says nothing.
  const std::string command = fmt::format("redis-cli -p {} SHUTDOWN SAVE > /dev/null 2>&1", port_);
  [[maybe_unused]] const int ignored = std::system(command.c_str());
  // Waits for the process to be gone, so the snapshot is written and the port released before
  // Restart can spawn again.
  if (::waitpid(pid_, nullptr, 0) != pid_) throw std::runtime_error("redis-server did not stop");
  pid_ = -1;
}

void RedisChild::Restart() {
  if (pid_ > 0) throw std::runtime_error("redis-server is still running");
  Spawn();
}

RedisChild::~RedisChild() {
  // SIGKILL also ends a process that Freeze has stopped, so no Thaw is needed first.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void RedisChild::Flush() const {
  const std::string command = fmt::format("redis-cli -p {} FLUSHALL > /dev/null", port_);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("redis-cli FLUSHALL failed");
}

double RedisChild::Cpu() const {
  if (pid_ <= 0) return 0;
  // The record directly under the pid has the same fields as a thread's but sums the whole
  // process.
  return ThreadCpuSeconds(fs::path("/proc") / std::to_string(pid_) / "stat");
}

// If a later step throws, the shards already started are killed as the vector is destroyed. A
// cluster needs a count of at least 1, as the first shard is its meeting point.
std::unique_ptr<RedisShards> RedisShards::Start(const fs::path& dir, int count, bool cluster) {
  auto shards = std::make_unique<RedisShards>();
  shards->cluster_ = cluster;
  for (int i = 0; i < count; ++i) {
    shards->shards_.push_back(RedisChild::Start(dir / fmt::format("shard{}", i), cluster));
  }
  if (!cluster) return shards;
  // Each master its even share of the slots; all meet the first.
  const RedisChild& first = *shards->shards_[0];
  for (int i = 0; i < count; ++i) {
    const RedisChild& node = *shards->shards_[i];
    // Dividing after multiplying leaves no gap or overlap among the 16384 slots: three shards get
    // 0-5460, 5461-10921 and 10922-16383.
    std::string command = fmt::format("redis-cli -p {} CLUSTER ADDSLOTSRANGE {} {} > /dev/null",
                                      node.port(), i * 16384 / count, (i + 1) * 16384 / count - 1);
    // The bus port is passed because it is a free port of its own, not the default offset from the
    // client port.
    if (i > 0) {
      command += fmt::format(" && redis-cli -p {} CLUSTER MEET 127.0.0.1 {} {} > /dev/null",
                             node.port(), first.port(), first.busPort());
    }
    if (std::system(command.c_str()) != 0)
      throw std::runtime_error("cannot make the Redis Cluster");
  }
  // One deadline covers all nodes together. Each is asked separately, since each forms its own
  // view of the cluster; the pipeline's status is that of grep.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const auto& node : shards->shards_) {
    const std::string check =
        fmt::format("redis-cli -p {} CLUSTER INFO | grep -q 'cluster_state:ok'", node->port());
    while (std::system(check.c_str()) != 0) {
      if (std::chrono::steady_clock::now() > end) {
        throw std::runtime_error("the Redis Cluster did not come up");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return shards;
}

std::string RedisShards::urls() const {
  // One node is enough here, as cluster clients learn the other masters from it.
  if (cluster_) return "redis-cluster://127.0.0.1:" + std::to_string(shards_[0]->port());
  std::string list;
  for (const auto& shard : shards_) list += (list.empty() ? "" : ",") + shard->url();
  return list;
}

void RedisShards::Flush() const {
  for (const auto& shard : shards_) shard->Flush();
}

std::vector<double> RedisShards::Cpu() const {
  std::vector<double> seconds;
  for (const auto& shard : shards_) seconds.push_back(shard->Cpu());
  return seconds;
}

ServerChild::~ServerChild() { Kill(); }

void ServerChild::Kill() {
  // After a reap the pid may belong to another process, so a repeated call does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  runningChild = 0;
  pid_ = -1;
}

bool ServerChild::IsRunning() {
  if (pid_ <= 0) return false;
  // WNOHANG gives 0 while the child runs. Once it has ended, this call reaps it, so both copies of
  // the pid must be cleared here.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    runningChild = 0;
    pid_ = -1;
    return false;
  }
  return true;
}

bool ServerChild::WaitUntilListening(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Checked before each attempt, so a server that failed at startup is reported at once instead
    // of after the whole limit.
    if (!IsRunning()) return false;
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    // The socket closes at the end of its scope, so the server sees the successful probe as a
    // client that connects and leaves.
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Returns running totals; the cost of a time span is the difference of two readings, taken with
// ServerCpu's operator-.
ServerCpu ServerChild::Cpu() const {
  ServerCpu cpu;
  if (pid_ <= 0) return cpu;
  cpu.machineBusy = MachineBusySeconds();
  const fs::path tasks = fs::path("/proc") / std::to_string(pid_) / "task";
  std::error_code ec;
  // With the error code, a task directory that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    const double seconds = ThreadCpuSeconds(entry.path() / "stat");
    // On Linux the main thread's id equals the pid: for pid 4200, task/4200 counts as ioThread and
    // task/4203 as otherThreads.
    if (entry.path().filename() == std::to_string(pid_)) {
      cpu.ioThread += seconds;
    } else {
      cpu.otherThreads += seconds;
    }
  }
  if (redis_ != nullptr) {
    cpu.redisShards = redis_->Cpu();
    for (double seconds : cpu.redisShards) cpu.redis += seconds;
  }
  return cpu;
}

std::string ServerChild::LogTail() const {
  return fmt::format("log: {}\noutput: {}", TailOf(dir_ / "log"), TailOf(dir_ / "output"));
}

}  // namespace quivane::bench
