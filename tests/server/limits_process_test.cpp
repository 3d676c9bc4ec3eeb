// The limits that belong to the process, on the real binary: the open-file
// limit raised at start, connections refused (and recovered) when
// descriptors run out while existing subscribers are still served, and the
// orderly end on SIGTERM.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/pattern.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

rlim_t OwnHardLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max;
}

TEST(FileLimitTest, SoftLimitIsRaisedToTheHardLimitAtStart) {
  const rlim_t hard = std::min<rlim_t>(OwnHardLimit(), 4096);
  ASSERT_GT(hard, 256u);
  ServerProcess server({}, {}, std::make_pair(rlim_t{256}, hard));
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  auto [soft, hardNow] = OpenFileLimits(server.pid());
  EXPECT_EQ(soft, std::to_string(hard));
  EXPECT_EQ(hardNow, std::to_string(hard));
}

TEST(FileLimitTest, OutOfDescriptorsNewConnectionsAreRefusedAndExistingOnesServed) {
  // Each I/O thread holds descriptors of its own (its event loop): a set
  // number of threads leaves the same room for connections on any machine.
  ServerProcess server({"-i", "0", "--threads", "4"}, {}, std::make_pair(rlim_t{64}, rlim_t{64}));
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_TRUE(publisher) << server.Log();
  std::vector<std::unique_ptr<WsClient>> subscribers;
  for (int i = 0; i < 80; ++i) {
    auto subscriber = WsClient::Connect(server.port(), "/receive/news", nullptr, 2s);
    if (!subscriber) break;
    subscribers.push_back(std::move(subscriber));
  }
  ASSERT_GT(subscribers.size(), 10u);
  ASSERT_LT(subscribers.size(), 80u) << "the limit was never reached";
  // Refused quickly, again and again, without taking the server down.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(WsClient::Connect(server.port(), "/receive/news", nullptr, 2s));
  }
  ASSERT_TRUE(publisher->SendText("to everyone"));
  for (auto& subscriber : subscribers) EXPECT_EQ(subscriber->Receive(), "to everyone");
  EXPECT_NE(server.Log().find("refusing new connections"), std::string::npos) << server.Log();

  // Descriptors free up: new connections are served again.
  subscribers.resize(subscribers.size() - 3);
  std::unique_ptr<WsClient> late;
  for (int attempt = 0; attempt < 100 && !late; ++attempt) {
    late = WsClient::Connect(server.port(), "/receive/news", nullptr, 2s);
    if (!late) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(late) << server.Log();
  ASSERT_TRUE(publisher->SendText("again"));
  EXPECT_EQ(late->Receive(), "again");
  EXPECT_EQ(subscribers.front()->Receive(), "again");
}

// A TCP connection to 127.0.0.1:port, made at once by the kernel whether or
// not the server accepts it; -1 when the connect fails.
int ConnectTcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until the server has ended each connection of `fds` (each is closed
// then); the number it ended before `deadline`.
size_t AwaitEnded(std::vector<int>& fds, std::chrono::steady_clock::time_point deadline) {
  size_t ended = 0;
  while (!fds.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN | POLLRDHUP, 0});
    ::poll(polled.data(), polled.size(), 50);
    std::vector<int> open;
    for (const pollfd& p : polled) {
      char byte;
      if (p.revents != 0 && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        ::close(p.fd);
        ++ended;
      } else {
        open.push_back(p.fd);
      }
    }
    fds = std::move(open);
  }
  for (int fd : fds) ::close(fd);
  fds.clear();
  return ended;
}

TEST(FileLimitTest, AtTheLimitEveryWaitingClientIsRefusedAtOnceAndAcceptingResumes) {
  ServerProcess server({"-i", "0", "--threads", "2"}, {}, std::make_pair(rlim_t{40}, rlim_t{40}));
  ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  ASSERT_TRUE(publisher) << server.Log();
  std::vector<std::unique_ptr<WsClient>> subscribers;
  for (int i = 0; i < 60; ++i) {
    auto subscriber = WsClient::Connect(server.port(), "/receive/news", nullptr, 5s);
    if (!subscriber) break;
    subscribers.push_back(std::move(subscriber));
  }
  ASSERT_GT(subscribers.size(), 5u);
  ASSERT_LT(subscribers.size(), 60u) << "the limit was never reached";

  // Many clients at once: each is ended, none left waiting.
  std::vector<int> burst;
  for (int i = 0; i < 60; ++i) {
    int fd = ConnectTcp(server.port());
    ASSERT_GE(fd, 0);
    burst.push_back(fd);
  }
  EXPECT_EQ(AwaitEnded(burst, std::chrono::steady_clock::now() + 10s), 60u) << server.Log();
  // Then clients one after another, as they come in: each is ended as soon
  // as it arrives. Refusing only every second or so would take the twenty
  // about twenty seconds.
  const auto sequenceEnd = std::chrono::steady_clock::now() + 5s;
  for (int i = 0; i < 20; ++i) {
    std::vector<int> one{ConnectTcp(server.port())};
    ASSERT_GE(one[0], 0);
    ASSERT_EQ(AwaitEnded(one, sequenceEnd), 1u) << "client " << i << " still waits\n"
                                                << server.Log();
  }
  ASSERT_TRUE(publisher->SendText("to everyone"));
  for (auto& subscriber : subscribers) EXPECT_EQ(subscriber->Receive(), "to everyone");

  // Descriptors free up: the next client is served, without a wait.
  for (int i = 0; i < 3; ++i) {
    subscribers.back()->Abort();
    subscribers.pop_back();
  }
  std::unique_ptr<WsClient> late;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!late && std::chrono::steady_clock::now() < end) {
    late = WsClient::Connect(server.port(), "/receive/news", nullptr, 5s);
  }
  ASSERT_TRUE(late) << server.Log();
  ASSERT_TRUE(publisher->SendText("again"));
  EXPECT_EQ(late->Receive(), "again");

  const std::string log = server.Log();
  // One line for each time the limit is reached, not one per refused
  // client: eighty were refused. (On a loaded machine a descriptor may free
  // up between the burst and the clients after it, and the limit is then
  // reached a second time.)
  const size_t refusing = Count(log, "refusing new connections until descriptors free up");
  EXPECT_GE(refusing, 1u) << log;
  EXPECT_LE(refusing, 4u) << log;
  EXPECT_EQ(Count(log, "retrying in"), 0u) << log;
  EXPECT_NE(log.find("http: accepting connections again"), std::string::npos) << log;
}

TEST(ShutdownTest, SigtermClosesEveryWebSocketWithGoingAwayAndExitsCleanly) {
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent" : "live");
    // Live: the three connections on three I/O threads, each drained.
    std::vector<std::string> args{"-i", "0", "--threads", "4"};
    if (persistent) args.push_back("-p");
    ServerProcess server(args);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Log();
    auto first = WsClient::Connect(server.port(), "/receive/news?subscriberId=a");
    auto second = WsClient::Connect(server.port(), "/receive/?subscriberId=b");
    auto publisher = WsClient::Connect(server.port(), "/send/news");
    ASSERT_TRUE(first && second && publisher);
    // A subscriber is taken in just after its upgrade; in persistent mode a
    // new id is not kept what was published before that. So publish until
    // the first message reaches it.
    std::optional<std::string> received;
    for (int attempt = 0; attempt < 100 && !received; ++attempt) {
      ASSERT_TRUE(publisher->SendText("before"));
      received = first->Receive(100ms);
    }
    EXPECT_EQ(received, "before");

    server.Signal(SIGTERM);
    for (WsClient* client : {first.get(), second.get(), publisher.get()}) {
      while (client->Receive(10s)) {
      }
      EXPECT_TRUE(client->closed());
      EXPECT_EQ(client->closeCode(), std::optional<uint16_t>(1001));
    }
    EXPECT_EQ(server.WaitForExit(), 0) << server.Log();
    EXPECT_NE(server.Log().find("received SIGTERM, shutting down"), std::string::npos);
    EXPECT_NE(server.Log().find("server stopped"), std::string::npos);
  }
}

}  // namespace
}  // namespace quivane::testing
