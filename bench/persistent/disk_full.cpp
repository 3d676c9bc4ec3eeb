// A full disk under a persistent server, timed: the real binary on a tmpfs
// of its own (mounted here: needs root or CAP_SYS_ADMIN), one subscriber id
// and one publisher sending a numbered message every millisecond. The disk
// is filled with a ballast file, held full, then freed. Prints how long the
// server took to log the first failed write, how long after the space came
// back the first message held meanwhile reached the subscriber, and whether
// every message arrived once, in order.
//
//     build-bench/bench/persistent/disk_full_bench [--binary PATH] [--full-seconds 3]
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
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
using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until the log holds `text`; when it was first seen (polled every
// millisecond), or nullopt after `limit`.
std::optional<Clock::time_point> WaitForLog(const std::string& log, const std::string& text,
                                            std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ReadAll(log).find(text) != std::string::npos) return Clock::now();
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

struct Ws {
  asio::io_context io;
  websocket::stream<tcp::socket> stream{io};
  Ws(uint16_t port, const std::string& target) {
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream.handshake("127.0.0.1", target);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string binary = QUIVANE_BENCH_BINARY;
  int fullSeconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--binary") == 0) binary = argv[i + 1];
    if (std::strcmp(argv[i], "--full-seconds") == 0) fullSeconds = std::atoi(argv[i + 1]);
  }
  char pattern[] = "/tmp/quivane-diskfull-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string disk = dir + "/disk";
  std::filesystem::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=33554432") != 0) {
    std::fprintf(stderr, "cannot mount a tmpfs (needs root or CAP_SYS_ADMIN): %s\n",
                 std::strerror(errno));
    return 2;
  }
  const std::string log = dir + "/log";
  pid_t server = ::fork();
  if (server == 0) {
    ::setenv("HOME", disk.c_str(), 1);
    ::execl(binary.c_str(), binary.c_str(), "run", "-d", "-l", log.c_str(), "-s", "0", "-p", "-i",
            "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  uint16_t port = 0;
  for (int i = 0; i < 5000 && port == 0; ++i) {
    std::smatch match;
    const std::string text = ReadAll(log);
    if (std::regex_search(text, match, std::regex(R"(Listening on 0\.0\.0\.0:(\d+))"))) {
      port = static_cast<uint16_t>(std::stoi(match[1]));
    }
    std::this_thread::sleep_for(1ms);
  }
  int status = 0;
  if (port == 0) {
    std::fprintf(stderr, "the server did not start:\n%s\n", ReadAll(log).c_str());
    ::kill(server, SIGKILL);
    ::waitpid(server, &status, 0);
    ::umount2(disk.c_str(), MNT_DETACH);
    return 1;
  }

  Ws subscriber(port, "/receive/news?subscriberId=bench");
  Ws publisher(port, "/send/news");
  // Arrivals by number, and when; the reader ends when the socket is shut.
  std::mutex mutex;
  std::map<uint64_t, std::pair<Clock::time_point, int>> arrivals;
  std::atomic<bool> warm{false};
  uint64_t outOfOrder = 0;
  std::thread reader([&] {
    beast::flat_buffer buffer;
    uint64_t last = 0;
    bool any = false;
    beast::error_code ec;
    for (;;) {
      buffer.clear();
      subscriber.stream.read(buffer, ec);
      if (ec) return;
      const std::string text = beast::buffers_to_string(buffer.data());
      if (text == "warm") {
        warm = true;
        continue;
      }
      const uint64_t number = std::stoull(text.substr(2));
      std::lock_guard lock(mutex);
      auto& arrival = arrivals[number];
      if (arrival.second++ == 0) arrival.first = Clock::now();
      if (any && number != last + 1) ++outOfOrder;
      last = number;
      any = true;
    }
  });
  while (!warm) {
    publisher.stream.write(asio::buffer(std::string("warm")));
    std::this_thread::sleep_for(20ms);
  }

  std::vector<Clock::time_point> sent;
  std::atomic<bool> publishing{true};
  std::thread writer([&] {
    auto next = Clock::now();
    for (uint64_t i = 0; publishing; ++i) {
      sent.push_back(Clock::now());
      publisher.stream.write(asio::buffer("m " + std::to_string(i)));
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(500ms);

  // The disk fills: every page taken by the ballast.
  {
    int fd = ::open((disk + "/ballast").c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }
  const auto failedLine = WaitForLog(log, "store: a write to the store failed", 30s);
  std::this_thread::sleep_for(std::chrono::seconds(fullSeconds));
  ::unlink((disk + "/ballast").c_str());
  const auto freedAt = Clock::now();
  const auto backLine = WaitForLog(log, "store: writes succeed again", 30s);
  std::this_thread::sleep_for(1s);
  publishing = false;
  writer.join();
  std::this_thread::sleep_for(3s);  // the backlog drains
  beast::error_code ignored;
  subscriber.stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  reader.join();

  // The first message held: the first that arrived after the space came
  // back. Its write was the first to fail (to within one group).
  std::optional<uint64_t> firstHeld;
  uint64_t missing = 0, duplicates = 0;
  for (uint64_t i = 0; i < sent.size(); ++i) {
    auto it = arrivals.find(i);
    if (it == arrivals.end()) {
      ++missing;
      continue;
    }
    if (it->second.second > 1) duplicates += it->second.second - 1;
    if (!firstHeld && it->second.first > freedAt) firstHeld = i;
  }
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf(
      "messages sent: %zu (one a millisecond), missing %llu, duplicates %llu, "
      "out of order %llu\n",
      sent.size(), static_cast<unsigned long long>(missing),
      static_cast<unsigned long long>(duplicates), static_cast<unsigned long long>(outOfOrder));
  if (failedLine && firstHeld) {
    std::printf("first failed-write log line: %.1f ms after the first held message was sent\n",
                ms(*failedLine - sent[*firstHeld]));
  }
  if (backLine)
    std::printf("\"writes succeed again\": %.1f ms after the space came back\n",
                ms(*backLine - freedAt));
  if (firstHeld) {
    std::printf("first held message delivered: %.1f ms after the space came back\n",
                ms(arrivals[*firstHeld].first - freedAt));
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, &status, 0);
  ::umount2(disk.c_str(), MNT_DETACH);
  std::filesystem::remove_all(dir);
  return missing == 0 && duplicates == 0 && outOfOrder == 0 ? 0 : 1;
}
