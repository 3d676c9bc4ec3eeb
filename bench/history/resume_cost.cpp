// What resuming costs the server when the history holds many types, through
// the real binary over loopback:
//   catchup    one message of each of --types types is published, then a
//              subscriber of "all" comes back with a position of another
//              process (so it is given everything held): the server's CPU
//              for the whole catch-up, its rate, and the latency a bystander
//              (a publisher and a subscriber of another type, one message
//              every 5 ms) sees meanwhile;
//   reconnect  then --reconnects times: such a subscriber connects, reads
//              its first frame and leaves: the server's CPU per connection;
//   rss        a server with --historymemory given: its resident memory
//              before and after one message of each of --rsstypes types;
//   stream     a cluster of two servers over a redis-server of its own:
//              --streammessages (100,000) messages published on the first,
//              then a subscriber that left before them comes back, on the
//              first (from its history) and on the second, started after
//              the publishing (from the stream): rate and CPU of each.
// Run: resume_cost --binary build-bench/quivane [--only catchup|rss|stream]
//      [--serverargs "--addresshandshakes 0"] (one address opens every
//      connection here: lift the bounds per address)
// Prints one line per figure. Single-threaded clients (the bystander has a
// thread of its own).
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kProtocol = "quivane.resume.v1";
// A position of no process that ran: everything held is given.
constexpr const char* kForeignPosition = "0123456789abcdef:1";

struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string dir;

  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

// More flags for every server (--serverargs, split at blanks).
std::vector<std::string> gServerArgs;

std::unique_ptr<Server> StartServer(const std::string& binary, std::vector<std::string> flags) {
  flags.insert(flags.end(), gServerArgs.begin(), gServerArgs.end());
  auto server = std::make_unique<Server>();
  char pattern[] = "/tmp/resume-cost-XXXXXX";
  server->dir = ::mkdtemp(pattern);
  const std::string log = server->dir + "/log";
  std::vector<std::string> args{binary, "run", "-s", "0", "-i", "0", "-d", "-l", log};
  args.insert(args.end(), flags.begin(), flags.end());
  server->pid = ::fork();
  if (server->pid == 0) {
    ::setenv("HOME", server->dir.c_str(), 1);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    std::_Exit(127);
  }
  for (int i = 0; i < 1000 && server->port == 0; ++i) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find("Listening on 0.0.0.0:");
      if (at != std::string::npos) server->port = std::stoi(line.substr(at + 21));
    }
    if (server->port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (server->port == 0) {
    std::cerr << "the server did not start\n";
    std::exit(1);
  }
  return server;
}

// The server's CPU so far (user + system), in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

uint64_t RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

using Ws = websocket::stream<tcp::socket>;

std::unique_ptr<Ws> Connect(asio::io_context& io, uint16_t port, const std::string& target,
                            bool resume) {
  auto ws = std::make_unique<Ws>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (resume) {
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set("Sec-WebSocket-Protocol", kProtocol);
    }));
  }
  ws->handshake("127.0.0.1", target);
  return ws;
}

std::string Read(Ws& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

// The latest message number the server has taken: what a new resuming
// subscriber of "all" is told in its start notice ("<epoch>:<n>").
uint64_t LastNumber(asio::io_context& io, uint16_t port) {
  auto probe = Connect(io, port, "/receive/", true);
  const std::string notice = Read(*probe);
  const auto colon = notice.find(':', notice.find("\"pos\":\"") + 7);
  beast::error_code ignored;
  probe->next_layer().close(ignored);
  return std::stoull(notice.substr(colon + 1));
}

// One message of each type <prefix>0..<prefix><count-1>, each from a
// publisher of its own (eight at a time), until the server has taken them.
void PublishTypes(asio::io_context& io, uint16_t port, int count, size_t payload,
                  const std::string& prefix = "t") {
  const uint64_t before = LastNumber(io, port);
  const std::string body(payload, 'p');
  std::vector<std::thread> threads;
  constexpr int kThreads = 8;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context own;
      for (int i = t; i < count; i += kThreads) {
        auto publisher = Connect(own, port, "/send/" + prefix + std::to_string(i), false);
        publisher->text(true);
        publisher->write(asio::buffer(body));
        beast::error_code ignored;
        publisher->next_layer().close(ignored);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  while (LastNumber(io, port) < before + count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A publisher and a subscriber of their own type, one message every 5 ms
// carrying its send time; the latencies seen while `on` holds.
class Bystander {
 public:
  explicit Bystander(uint16_t port) : port_(port) {}
  void Start() {
    thread_ = std::thread([this] { Run(); });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    stop_ = true;
    thread_.join();
  }
  std::vector<double> TakeLatenciesMs() { return std::move(latencies_); }

 private:
  void Run() {
    asio::io_context io;
    auto subscriber = Connect(io, port_, "/receive/bystander", false);
    auto publisher = Connect(io, port_, "/send/bystander", false);
    publisher->text(true);
    ready_ = true;
    while (!stop_) {
      const auto sent = Clock::now();
      const std::string text = std::to_string(sent.time_since_epoch().count());
      publisher->write(asio::buffer(text));
      const std::string got = Read(*subscriber);
      const auto at = Clock::now();
      latencies_.push_back(std::chrono::duration<double, std::milli>(
                               at - Clock::time_point(Clock::duration(std::stoll(got))))
                               .count());
      std::this_thread::sleep_until(sent + std::chrono::milliseconds(5));
    }
  }
  uint16_t port_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::vector<double> latencies_;
};

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
}

void CatchUpAndReconnects(const std::string& binary, int types, int reconnects) {
  auto server = StartServer(binary, {});
  asio::io_context io;
  const auto publishStart = Clock::now();
  PublishTypes(io, server->port, types, 64);
  std::printf("published one message of each of %d types in %.1f s\n", types,
              std::chrono::duration<double>(Clock::now() - publishStart).count());

  Bystander bystander(server->port);
  bystander.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bystander.TakeLatenciesMs();  // before the catch-up: not counted
  const double cpuBefore = CpuSeconds(server->pid);
  const auto start = Clock::now();
  auto back = Connect(io, server->port, std::string("/receive/?after=") + kForeignPosition, true);
  int held = 0, frames = 0;
  while (held < types) {
    const std::string frame = Read(*back);
    ++frames;
    if (frame.find("\"type\":\"t") != std::string::npos) ++held;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds(server->pid) - cpuBefore;
  bystander.Stop();
  const std::vector<double> latencies = bystander.TakeLatenciesMs();
  std::printf(
      "catch-up of \"all\" over %d types: %d messages in %.2f s (%.0f/s), server CPU %.2f s; "
      "bystander %zu messages meanwhile, latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
      types, held, seconds, held / seconds, cpu, latencies.size(), Quantile(latencies, 0.5),
      Quantile(latencies, 0.99),
      latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()));
  beast::error_code ignored;
  back->next_layer().close(ignored);

  const double loopBefore = CpuSeconds(server->pid);
  const auto loopStart = Clock::now();
  for (int i = 0; i < reconnects; ++i) {
    auto client =
        Connect(io, server->port, std::string("/receive/?after=") + kForeignPosition, true);
    Read(*client);
    client->next_layer().close(ignored);
  }
  const double loopSeconds = std::chrono::duration<double>(Clock::now() - loopStart).count();
  const double loopCpu = CpuSeconds(server->pid) - loopBefore;
  std::printf(
      "reconnect loop: %d connections in %.2f s, server CPU %.3f s (%.2f ms per connection)\n",
      reconnects, loopSeconds, loopCpu, loopCpu * 1000 / reconnects);
}

void Rss(const std::string& binary, int types, const std::string& memory) {
  auto server = StartServer(binary, {"--historymemory", memory});
  asio::io_context io;
  // A first round of connections, so that what the sockets' buffers cost
  // is there before.
  PublishTypes(io, server->port, 1000, 64, "warm");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t before = RssKb(server->pid);
  PublishTypes(io, server->port, types, 64);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t after = RssKb(server->pid);
  std::printf(
      "--historymemory %s, one message of each of %d types: RSS %llu KiB before, %llu KiB "
      "after, growth %.1f MiB\n",
      memory.c_str(), types, static_cast<unsigned long long>(before),
      static_cast<unsigned long long>(after), static_cast<double>(after - before) / 1024);
}

// A free port on 127.0.0.1 (bound and let go: a race no other user of the
// machine wins in practice).
uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

struct Redis {
  pid_t pid = -1;
  uint16_t port = 0;
  ~Redis() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::unique_ptr<Redis> StartRedis() {
  auto redis = std::make_unique<Redis>();
  redis->port = FreePort();
  redis->pid = ::fork();
  if (redis->pid == 0) {
    const std::string port = std::to_string(redis->port);
    ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", "no", "--loglevel", "warning", nullptr);
    std::_Exit(127);
  }
  // Listening once a connection is taken.
  for (int i = 0; i < 500; ++i) {
    asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), redis->port), ec);
    if (!ec) return redis;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::cerr << "redis-server did not start\n";
  std::exit(1);
}

// The count of a cluster position's first place ("<epoch>:<ms>-<n>:<count>").
uint64_t CountOf(const std::string& position) {
  return std::stoull(position.substr(position.rfind(':') + 1));
}

std::string StartPosition(asio::io_context& io, uint16_t port, const std::string& target) {
  auto probe = Connect(io, port, target, true);
  const std::string notice = Read(*probe);
  const auto at = notice.find("\"pos\":\"") + 7;
  beast::error_code ignored;
  probe->next_layer().close(ignored);
  return notice.substr(at, notice.find('"', at) - at);
}

void StreamCatchUp(const std::string& binary, int messages) {
  auto redis = StartRedis();
  const std::string url = "redis://127.0.0.1:" + std::to_string(redis->port);
  const std::string big = std::to_string(uint64_t{1} << 32);
  auto first = StartServer(binary, {"--redis", url, "--historymessages", std::to_string(messages),
                                    "--historybytes", big, "--historymemory", big});
  asio::io_context io;
  const std::string away = StartPosition(io, first->port, "/receive/catchup");
  const uint64_t base = CountOf(away);
  {
    auto publisher = Connect(io, first->port, "/send/catchup", false);
    publisher->text(true);
    const std::string body(64, 'p');
    for (int i = 0; i < messages; ++i) publisher->write(asio::buffer(body));
    while (CountOf(StartPosition(io, first->port, "/receive/catchup")) < base + messages) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  auto second = StartServer(binary, {"--redis", url});
  auto catchUp = [&](const Server& server, const char* what) {
    const double cpuBefore = CpuSeconds(server.pid);
    const double redisBefore = CpuSeconds(redis->pid);
    const auto start = Clock::now();
    auto back = Connect(io, server.port, "/receive/catchup?after=" + away, true);
    int received = 0, notices = 0;
    while (received < messages) {
      const std::string frame = Read(*back);
      if (frame.find("\"notice\"") != std::string::npos) {
        ++notices;
      } else {
        ++received;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "catch-up of %d messages %s: %.2f s (%.0f messages/s), server CPU %.2f s, Redis CPU "
        "%.2f s, %d notices\n",
        received, what, seconds, received / seconds, CpuSeconds(server.pid) - cpuBefore,
        CpuSeconds(redis->pid) - redisBefore, notices);
    beast::error_code ignored;
    back->next_layer().close(ignored);
  };
  catchUp(*first, "from the history (the server it was published on)");
  catchUp(*second, "from the stream (a server started after)");
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary, only, memory = "16777216";
  int types = 100'000, reconnects = 200, rssTypes = 120'000, streamMessages = 100'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--binary") binary = value;
    if (name == "--only") only = value;
    if (name == "--types") types = std::stoi(value);
    if (name == "--reconnects") reconnects = std::stoi(value);
    if (name == "--rsstypes") rssTypes = std::stoi(value);
    if (name == "--rssmemory") memory = value;
    if (name == "--streammessages") streamMessages = std::stoi(value);
    if (name == "--serverargs") {
      std::istringstream words(value);
      for (std::string word; words >> word;) gServerArgs.push_back(word);
    }
  }
  if (binary.empty()) {
    std::cerr << "usage: resume_cost --binary PATH [--only catchup|rss] [--types N] "
                 "[--reconnects N] [--rsstypes N] [--rssmemory BYTES] [--streammessages N] "
                 "[--serverargs FLAGS]\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (only.empty() || only == "catchup") CatchUpAndReconnects(binary, types, reconnects);
  if (only.empty() || only == "rss") Rss(binary, rssTypes, memory);
  if (only == "stream") StreamCatchUp(binary, streamMessages);
  return 0;
}
