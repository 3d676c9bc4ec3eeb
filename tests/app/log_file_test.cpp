// The log file when the path names a socket: under systemd standard error is
// the journal's stream socket, which no path can open, so `-l /dev/stderr`
// must reach it through our own descriptor; any other socket still fails.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/log_file.h"
#include "base/log.h"

namespace quivane {
namespace {

// A connected pair of stream sockets, closed at the end.
struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair");
  }
  ~SocketPair() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
};

// Opens `path` while standard error is `stderrFd`, restoring it at once so
// the test's own output is not lost.
Result<std::unique_ptr<LogFile>> OpenWithStandardError(const std::string& path, int stderrFd) {
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(stderrFd, STDERR_FILENO);
  auto result = LogFile::Open(path);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return result;
}

// What arrives on `fd` until `wanted` is in it or 10 seconds pass.
std::string ReadUntil(int fd, const std::string& wanted) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

TEST(LogFileTest, StandardErrorThatIsASocketTakesTheLog) {
  SocketPair journal;
  for (const std::string path : {"/dev/stderr", "/proc/self/fd/2"}) {
    auto [file, err] = OpenWithStandardError(path, journal.ends[0]);
    ASSERT_FALSE(err) << path << ": " << err.text();
    file->TakeLogOutput();
    Logf("a line for the journal through {}", OwnText(path));
    file.reset();
    TEST_ResetLogOutput();
    EXPECT_NE(ReadUntil(journal.ends[1], "a line for the journal through " + path).find(path),
              std::string::npos)
        << path;
  }
}

TEST(LogFileTest, SocketThatIsNotOurOwnStreamIsRefused) {
  SocketPair journal, other;
  const std::string path = "/proc/self/fd/" + std::to_string(other.ends[0]);
  auto [file, err] = OpenWithStandardError(path, journal.ends[0]);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + path + ": No such device or address");
}

}  // namespace
}  // namespace quivane
