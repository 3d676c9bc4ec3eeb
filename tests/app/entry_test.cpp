// The real binary's ways out: help, usage errors, an interactive start
// without a console, the log file in daemon mode, and a server that cannot be
// made. Each child runs with standard input on /dev/null and its output in
// files; a child still running when its test ends is killed and reaped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pattern.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quivane::testing::Pattern;
using quivane::testing::PollUntil;
using quivane::testing::TempDir;

// Generous: the binary starts in milliseconds, but CI machines are shared.
constexpr auto kDeadline = std::chrono::seconds(60);
// An exit or a new log line is noticed at most about this long after it happens, plus the time of
// the check itself.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Matches a timestamp anywhere in the text and includes the space after it. Tests that need more
// of the line build their own pattern around the same expression.
const Pattern kTimestamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The binary as a child process. Its stdout and stderr go to files in `dir`.
class Child {
 public:
  // Forks, then lets the child point its standard streams at the files before it becomes the
  // binary. A failed fork leaves pid_ at -1, which started() reports; Wait() would then poll until
  // the deadline, since no status ever arrives.
  Child(const std::vector<std::string>& args, const fs::path& dir)
      : stdout_(dir / "stdout"), stderr_(dir / "stderr") {
    // Everything that allocates is built before the fork, so the child's branch only has to make
    // plain system calls.
    std::vector<std::string> argv{QUIVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // These pointers lead into the strings of argv, so argv must not change until execv has run.
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    pid_ = ::fork();
    // The child leaves through _exit, never through a return or exit, so it cannot run the test
    // program's own cleanup or flush its buffered output a second time.
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // 127 is neither of the statuses the tests expect (0 and 1), so a child that could not be
      // set up fails its test.
      if (in < 0 || out < 0 || err < 0) ::_exit(127);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
  }
  // A TempDir declared before the Child is destroyed after it, so the child is gone before its
  // directory is.
  ~Child() { Kill(); }
  // A copy would be a second owner that kills and reaps the same process id.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The exit status once the child has ended, or nullopt when it is still
  // running at the deadline (it is then killed).
  std::optional<int> Wait() {
    // The polling itself reaps the child. The result is also nullopt when a signal ended the
    // child, because only a normal exit sets exitCode_.
    if (!PollUntil([this] { return !Running(); }, kDeadline, kPollInterval)) Kill();
    return exitCode_;
  }

  // Not a pure query: it reaps a child that has ended and keeps its status for later calls.
  bool Running() {
    Poll();
    return status_ == std::nullopt;
  }

  void Kill() {
    // Once the child is reaped, the system may give its id to another process, so no signal may be
    // sent after that.
    if (pid_ <= 0 || status_ != std::nullopt) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }

  std::string Stdout() const { return quivane::testing::ReadWholeFile(stdout_); }
  std::string Stderr() const { return quivane::testing::ReadWholeFile(stderr_); }

 private:
  void Poll() {
    // An id of -1 would make waitpid take any child of the test process.
    if (pid_ <= 0 || status_ != std::nullopt) return;
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs, and status_ stays empty.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    }
  }

  fs::path stdout_;
  fs::path stderr_;
  pid_t pid_ = -1;
  std::optional<int> status_;    // raw wait status once reaped
  std::optional<int> exitCode_;  // set when the child exited by itself
};

// Waits until `path` holds text matching `pattern`, the child ending, or the
// deadline; returns the file's text.
std::string WaitForLog(const fs::path& path, const Pattern& pattern, Child& child) {
  std::string text;
  PollUntil(
      [&] {
        // The child's state is taken before the file is read. In the other order, a child could
        // write its last line and exit between the two steps, and that line would be missed.
        const bool ended = !child.Running();
        text = quivane::testing::ReadWholeFile(path);
        return ended || pattern.SearchIn(text);
      },
      kDeadline, kPollInterval);
  return text;
}

TEST(EntryTest, HelpEndsTheProcessWithStatusZero) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-h"}, {"--help"}, {"help"}, {"run", "--help"}, {"help", "run"}};
  for (const auto& args : cases) {
    TempDir dir;
    Child child(args, dir.path());
    ASSERT_TRUE(child.started());
    // Two words are enough to tell the rows apart in a failure message.
    std::string label =
        args.empty() ? "(no arguments)" : args[0] + (args.size() > 1 ? " " + args[1] : "");
    EXPECT_EQ(child.Wait(), 0) << label;
    EXPECT_NE(child.Stdout().find("Usage:"), std::string::npos) << label;
    EXPECT_EQ(child.Stderr(), "") << label;
  }
}

TEST(EntryTest, VersionIsPrintedAndEndsTheProcessWithStatusZero) {
  TempDir dir;
  Child child({"--version"}, dir.path());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(), 0);
  // The adjacent literals join into one string, and the whole output is compared, so one extra
  // line would fail the test.
  EXPECT_EQ(child.Stdout(), "Quivane v" QUIVANE_VERSION "\n");
  EXPECT_EQ(child.Stderr(), "");
}

TEST(EntryTest, DaemonUsageNamesTheLogFileBesideTheExecutable) {
  TempDir dir;
  Child child({"run", "--help"}, dir.path());
  ASSERT_EQ(child.Wait(), 0);
  // The directory is resolved through symbolic links, as the usage text must show the real path;
  // canonical throws if it does not exist.
  fs::path expected = fs::canonical(fs::path(QUIVANE_BINARY).parent_path()) / "quivane.log";
  EXPECT_NE(child.Stdout().find("It will log to '" + expected.string() + "' by default"),
            std::string::npos)
      << child.Stdout();
}

TEST(EntryTest, UsageErrorsEndWithStatusOne) {
  // Each row needs at least two words, because the label below reads args[1]. In the first row the
  // leading zero means base eight, where 8 is no digit; in the second the flag stands before the
  // command.
  const std::vector<std::vector<std::string>> cases = {{"run", "-s", "08080"},
                                                       {"-s", "9000", "run"},
                                                       {"run", "-i", "100"},
                                                       {"run", "--bogus"},
                                                       {"run", "--maxmessagesize", "0"}};
  for (const auto& args : cases) {
    TempDir dir;
    Child child(args, dir.path());
    std::string label = args[0] + " " + args[1];
    EXPECT_EQ(child.Wait(), 1) << label;
    std::string err = child.Stderr();
    EXPECT_TRUE(Pattern("^" + std::string(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )") +
                        "Error running CLI App: .+\n$")
                    .SearchIn(err))
        << label << ": " << err;
    EXPECT_NE(child.Stdout().find("Incorrect usage: "), std::string::npos) << label;
  }
}

TEST(EntryTest, InteractiveStartWithoutConsoleFails) {
  TempDir dir;
  // Standard input is /dev/null, which is no terminal, so the terminal setup has to fail.
  Child child({"run", "-s", "0"}, dir.path());
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_NE(child.Stderr().find("Error running CLI App: error setting up terminal: "),
            std::string::npos)
      << child.Stderr();
}

TEST(EntryTest, DaemonCreatesThenAppendsToTheLogFile) {
  TempDir dir;
  const fs::path log = dir / "x.log";
  // The newline at the end makes sure the whole line has been written. The port is the 0 that was
  // asked for, not the one the system picks.
  const Pattern started("(^|\n)" + std::string(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )") +
                        R"(Starting server at 0\.0\.0\.0:0\n)");

  {
    // Each child gets its own directory, since starting one truncates the stdout and stderr files
    // there; the log lies above both and is shared.
    fs::create_directory(dir / "first");
    Child child({"run", "-d", "-l", log.string(), "-s", "0"}, dir / "first");
    std::string text = WaitForLog(log, started, child);
    ASSERT_TRUE(started.SearchIn(text)) << text << child.Stderr();
    EXPECT_TRUE(child.Running());
    EXPECT_EQ(child.Stderr().find("Starting server"), std::string::npos);  // the file alone
    // The mask can only be read by setting it, so it is put back at once. The child inherited the
    // same one: with 022, the mode expected below is 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }

  // The first child was killed and reaped at the end of the block, so nothing is added to the log
  // while it is read.
  std::string first = quivane::testing::ReadWholeFile(log);
  fs::create_directory(dir / "second");
  Child child({"run", "--daemon", "--log=" + log.string(), "--serverport=0"}, dir / "second");
  // The first run already left one such line, so a pattern for a single line would match before
  // the second child had written anything.
  const Pattern twice(R"(Starting server[^\n]*\n[\s\S]*Starting server at 0\.0\.0\.0:0\n)");
  std::string text = WaitForLog(log, twice, child);
  EXPECT_TRUE(twice.SearchIn(text)) << text;
  // A search backwards from position 0 can match only there, so this asks whether the text begins
  // with the first run's log.
  EXPECT_EQ(text.rfind(first, 0), 0u) << "the earlier run's lines were not kept";
}

TEST(EntryTest, PortZeroLogsThePortItGotRightAfterTheStartingLine) {
  TempDir dir;
  const fs::path log = fs::path(dir.path()) / "x.log";
  Child child({"run", "-d", "-l", log.string(), "-s", "0"}, dir.path());
  const std::string timestamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  // The second line must follow the first directly; any line between them breaks the match.
  const Pattern lines("(^|\n)" + timestamp + R"(Starting server at 0\.0\.0\.0:0\n)" + timestamp +
                      R"(Listening on 0\.0\.0\.0:(\d+)\n)");
  std::string text = WaitForLog(log, lines, child);
  std::vector<std::string> match;
  ASSERT_TRUE(lines.SearchIn(text, &match)) << text << child.Stderr();
  // Index 0 is the whole match, 1 the line start and 2 the digits of the port.
  const int port = std::stoi(match[2]);
  ASSERT_GT(port, 0);
  ASSERT_LE(port, 65535);

  // The server answers there.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
      << std::strerror(errno);
  const char request[] = "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n";
  // MSG_NOSIGNAL turns a connection the server has closed into a failed check instead of a SIGPIPE
  // that ends the test program. The size leaves out the literal's closing zero.
  EXPECT_EQ(::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof(request) - 1));
  char answer[12] = {};
  // The status line may arrive in pieces, so MSG_WAITALL waits for all 12 bytes of "HTTP/1.1 404".
  // The buffer has no room for a closing zero, hence the explicit length below.
  EXPECT_EQ(::recv(fd, answer, sizeof(answer), MSG_WAITALL), 12);
  EXPECT_EQ(std::string(answer, 12), "HTTP/1.1 404");
  ::close(fd);
}

TEST(EntryTest, LogFileInMissingDirectoryEndsBeforeServing) {
  TempDir dir;
  const fs::path log = fs::path(dir.path()) / "missing" / "x.log";
  Child child({"run", "-d", "-l", log.string(), "-s", "0"}, dir.path());
  EXPECT_EQ(child.Wait(), 1);
  std::string err = child.Stderr();
  // With no log file to write to, the error has to appear on standard error.
  EXPECT_TRUE(kTimestamp.SearchIn(err)) << err;
  EXPECT_NE(
      err.find("error setting up log file: open " + log.string() + ": No such file or directory\n"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("Starting server"), std::string::npos);
  // The missing directory is not created on the user's behalf.
  EXPECT_FALSE(fs::exists(log));
}

TEST(EntryTest, InvalidAuthUrlIsLoggedToTheLogFile) {
  TempDir dir;
  const fs::path log = dir / "x.log";
  Child child({"run", "-d", "-l", log.string(), "-a", "abc", "-s", "0"}, dir.path());
  EXPECT_EQ(child.Wait(), 1);
  std::string text = quivane::testing::ReadWholeFile(log);
  EXPECT_TRUE(Pattern(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} invalid authUrl\n)").SearchIn(text))
      << text;
  // By this point log output has moved to the file, so standard error must not carry the message.
  EXPECT_EQ(child.Stderr().find("invalid authUrl"), std::string::npos);
}

}  // namespace
