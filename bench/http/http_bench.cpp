// Load for HTTP publishing and event streams against a running server, beside
// the same load over WebSocket, so that the two are measured by one tool on
// the same cores. Plain blocking sockets, one thread per connection: the
// server, not this tool, should be what stops it (watch its CPU).
//
//   http_bench publish PORT CONNECTIONS SECONDS [key|nokey] [DEPTH] [BATCH]
//                                                      keep-alive POSTs, DEPTH (1) in flight
//                                                      (pipelined) on each connection; with
//                                                      BATCH, each a batch of that many
//                                                      messages (messages/s counted)
//   http_bench wspublish PORT CONNECTIONS SECONDS      WebSocket publishers, frames back to back
//   http_bench fanout PORT sse|ws|wsresume SUBSCRIBERS SECONDS RATE
//                                                      one WebSocket publisher at RATE/s,
//                                                      SUBSCRIBERS reading events or frames
//
// Prints one line: what was done per second (publishes answered, or frames
// sent, or deliveries received).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <semaphore>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      std::perror("send");
      std::exit(1);
    }
    sent += static_cast<size_t>(n);
  }
}

// Reads the answer to a WebSocket upgrade (up to its blank line).
void Upgrade(int fd, const std::string& path, bool resume = false) {
  SendAll(fd, "GET " + path +
                  " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                  (resume ? "Sec-WebSocket-Protocol: quivane.resume.v1\r\n" : "") + "\r\n");
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    std::fprintf(stderr, "upgrade of %s answered: %s\n", path.c_str(), head.c_str());
    std::exit(1);
  }
}

// A masked text frame of `payload` (under 126 bytes), as a client sends it.
std::string MaskedFrame(const std::string& payload) {
  std::string frame;
  frame += static_cast<char>(0x81);
  frame += static_cast<char>(0x80 | payload.size());
  const char mask[4] = {1, 2, 3, 4};
  frame.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

std::atomic<bool> running{true};
std::atomic<uint64_t> done{0};

// One keep-alive connection: DEPTH requests in flight (1: each waits for the
// answer before it), sent in pieces of up to 64 by one thread while another
// reads the answers, so that a deep pipeline never drains.
void Publisher(int port, bool withKey, int index, int depth, int batch) {
  int fd = Connect(port);
  std::string payload(64, 'p');
  std::string contentType = "text/plain";
  if (batch > 0) {
    // The batch form: BATCH messages of the same 64 bytes in one body.
    contentType = "application/vnd.quivane.batch+json";
    std::string body = "[";
    for (int i = 0; i < batch; ++i)
      body += (i > 0 ? ",{\"text\":\"" : "{\"text\":\"") + payload + "\"}";
    payload = body + "]";
  }
  const int piece = std::min(depth, 64);
  std::counting_semaphore<> window(std::max(1, depth / piece));
  std::thread reader([&] {
    std::string buffer(65536, '\0');
    std::string answer;
    size_t at = 0;
    int answered = 0;
    for (;;) {
      // Each answer: its head, then Content-Length bytes.
      size_t end = answer.find("\r\n\r\n", at);
      if (end != std::string::npos) {
        if (answer.compare(at, 12, "HTTP/1.1 200") != 0) {
          std::fprintf(stderr, "answered: %s\n", answer.substr(at, end - at).c_str());
          std::exit(1);
        }
        size_t length = answer.find("Content-Length: ", at);
        size_t need = end + 4 + std::strtoul(answer.c_str() + length + 16, nullptr, 10);
        if (answer.size() >= need) {
          at = need;
          done.fetch_add(batch > 0 ? batch : 1, std::memory_order_relaxed);
          if (++answered == piece) {
            answered = 0;
            window.release();
          }
          continue;
        }
      }
      answer.erase(0, at);
      at = 0;
      ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        if (running.load()) std::fprintf(stderr, "the server closed a publishing connection\n");
        std::exit(running.load() ? 1 : 0);
      }
      answer.append(buffer.data(), static_cast<size_t>(got));
    }
  });
  reader.detach();
  uint64_t n = 0;
  std::string requests;
  while (running.load(std::memory_order_relaxed)) {
    window.acquire();
    requests.clear();
    for (int d = 0; d < piece; ++d, ++n) {
      requests +=
          "POST /publish/bench HTTP/1.1\r\nHost: x\r\nContent-Type: " + contentType + "\r\n";
      if (withKey) {
        requests += "Idempotency-Key: k" + std::to_string(index) + "-" + std::to_string(n) + "\r\n";
      }
      requests += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
    }
    SendAll(fd, requests);
  }
}

void WsPublisher(int port) {
  int fd = Connect(port);
  Upgrade(fd, "/send/bench");
  const std::string frame = MaskedFrame(std::string(64, 'p'));
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += frame;
  while (running.load(std::memory_order_relaxed)) {
    SendAll(fd, burst);
    done.fetch_add(64, std::memory_order_relaxed);
  }
  ::close(fd);
}

// Counts what a subscriber receives: events (a blank line ends each; the
// payloads hold no line feed) or frames (unmasked, under 126 bytes).
void Subscriber(int port, bool sse, bool resume) {
  int fd = Connect(port);
  if (sse) {
    SendAll(fd, "GET /events/bench HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
  } else {
    Upgrade(fd, "/receive/bench", resume);
  }
  std::string buffer(1 << 16, '\0');
  std::string pending;
  bool headDone = !sse;
  while (running.load(std::memory_order_relaxed)) {
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    pending.append(buffer.data(), static_cast<size_t>(got));
    size_t at = 0;
    uint64_t count = 0;
    if (sse) {
      if (!headDone) {
        size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        at = end + 4;
        headDone = true;
      }
      for (;;) {
        size_t end = pending.find("\n\n", at);
        if (end == std::string::npos) break;
        if (pending.compare(at, 6, "data: ") == 0 || pending.compare(at, 4, "id: ") == 0) ++count;
        at = end + 2;
      }
    } else {
      while (pending.size() - at >= 2) {
        size_t length = static_cast<unsigned char>(pending[at + 1]) & 0x7f;
        size_t header = 2;
        if (length == 126) {
          if (pending.size() - at < 4) break;
          length = (static_cast<size_t>(static_cast<unsigned char>(pending[at + 2])) << 8) |
                   static_cast<unsigned char>(pending[at + 3]);
          header = 4;
        }
        if (pending.size() - at < header + length) break;
        if ((pending[at] & 0x0f) == 1 || (pending[at] & 0x0f) == 2) ++count;
        at += header + length;
      }
    }
    pending.erase(0, at);
    done.fetch_add(count, std::memory_order_relaxed);
  }
  ::close(fd);
}

void Paced(int port, int rate) {
  int fd = Connect(port);
  Upgrade(fd, "/send/bench");
  const std::string frame = MaskedFrame(std::string(64, 'p'));
  const auto start = Clock::now();
  uint64_t sent = 0;
  while (running.load(std::memory_order_relaxed)) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t due = static_cast<uint64_t>(elapsed * rate);
    std::string burst;
    for (; sent < due; ++sent) burst += frame;
    if (!burst.empty()) SendAll(fd, burst);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: see the head of http_bench.cpp\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  std::vector<std::thread> threads;
  double seconds = 0;
  if (mode == "publish" || mode == "wspublish") {
    const int connections = std::atoi(argv[3]);
    seconds = std::atof(argv[4]);
    const bool withKey = argc > 5 && std::string(argv[5]) == "key";
    const int depth = argc > 6 ? std::atoi(argv[6]) : 1;
    const int batch = argc > 7 ? std::atoi(argv[7]) : 0;
    for (int i = 0; i < connections; ++i) {
      if (mode == "publish") {
        threads.emplace_back(Publisher, port, withKey, i, depth, batch);
      } else {
        threads.emplace_back(WsPublisher, port);
      }
    }
  } else if (mode == "fanout" && argc >= 7) {
    const bool sse = std::string(argv[3]) == "sse";
    const bool resume = std::string(argv[3]) == "wsresume";
    const int subscribers = std::atoi(argv[4]);
    seconds = std::atof(argv[5]);
    const int rate = std::atoi(argv[6]);
    for (int i = 0; i < subscribers; ++i) threads.emplace_back(Subscriber, port, sse, resume);
    // Every subscriber in before the first message (a start event or an
    // upgrade each; a moment is plenty on loopback).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    done.store(0);
    threads.emplace_back(Paced, port, rate);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  // The first second warms up; the rest is measured.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t before = done.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t after = done.load();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s %.0f/s\n", mode.c_str(), static_cast<double>(after - before) / elapsed);
  std::fflush(stdout);
  std::_Exit(0);  // threads blocked in recv end with the process
}
