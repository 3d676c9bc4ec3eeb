/*
 * Runs the server binary as a forked child and follows it from outside, through its log file, its
 * captured output and waitpid. The constructor returns right after the fork, so WaitUntilListening
 * has to succeed before port() means anything. The waits poll, and those that look for text search
 * the whole of Log() again on each try. pid_ ties the methods together: it is positive only while
 * there is a child to reap, and a wait that reaps it sets it to -1.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/log_capture.h"
#include "support/pattern.h"
#include "support/poll.h"

extern char** environ;

namespace quivane::testing {

namespace fs = std::filesystem;

ServerProcess::ServerProcess(const std::vector<std::string>& extraArgs, fs::path home,
                             std::optional<std::pair<rlim_t, rlim_t>> fileLimit) {
  home_ = home.empty() ? fs::path(dir_.path()) : home;
  // Port 0: the system picks a free one, which the log names.
  std::vector<std::string> args{QUIVANE_BINARY, "run", "-d", "-l", dir_ / "log", "-s", "0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // HOME is set here and the inherited one is left out below, so the child sees exactly one.
  std::vector<std::string> env{"HOME=" + home_.string()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind("HOME=", 0) != 0) env.emplace_back(*entry);
  }
  // These pointers lead into args and env, which must not change from here on. All of it is built
  // before the fork, since the child of a threaded process should not allocate before exec.
  std::vector<char*> rawArgs, rawEnv;
  for (auto& arg : args) rawArgs.push_back(arg.data());
  rawArgs.push_back(nullptr);
  for (auto& entry : env) rawEnv.push_back(entry.data());
  rawEnv.push_back(nullptr);
  std::string output = dir_ / "output";
  pid_ = ::fork();
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    if (fileLimit) {
      rlimit limit{fileLimit->first, fileLimit->second};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(rawArgs[0], rawArgs.data(), rawEnv.data());
    ::_exit(127);
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Without the check, a pid_ of -1 would make kill signal every process the user may signal.
void ServerProcess::Signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

bool ServerProcess::WaitUntilListening(std::chrono::seconds deadline) {
  // Logged once the socket is bound and listening.
  static const Pattern kListening(R"(Listening on 0\.0\.0\.0:(\d+)\n)");
  bool listening = false;
  PollUntil(
      [&] {
        std::vector<std::string> match;
        const std::string log = Log();
        if (kListening.SearchIn(log, &match)) {
          port_ = static_cast<uint16_t>(std::stoul(match[1]));
          listening = true;
          return true;
        }
        // Reaping here drops the exit status, so a later WaitForExit returns -1 at once.
        if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          return true;  // ended first
        }
        return false;
      },
      deadline, std::chrono::milliseconds(20));
  return listening;
}

int ServerProcess::WaitForExit(std::chrono::seconds deadline) {
  int exitStatus = -1;
  PollUntil(
      [&] {
        int status = 0;
        if (pid_ <= 0) return true;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        // An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      deadline, std::chrono::milliseconds(20));
  return exitStatus;
}

// The pattern ends in a newline, so a half-written port is not taken. The process itself is not
// watched: if it ends early, the whole deadline passes.
uint16_t ServerProcess::WaitForMetricsPort(std::chrono::seconds deadline) const {
  static const Pattern kServing(R"(Serving metrics at [^\n]*:(\d+)\n)");
  uint16_t port = 0;
  PollUntil(
      [&] {
        std::vector<std::string> match;
        if (!kServing.SearchIn(Log(), &match)) return false;
        port = static_cast<uint16_t>(std::stoul(match[1]));
        return true;
      },
      deadline);
  return port;
}

bool ServerProcess::WaitForLog(const std::string& text, std::chrono::seconds deadline) const {
  return PollUntil([&] { return Log().find(text) != std::string::npos; }, deadline,
                   std::chrono::milliseconds(20));
}

std::string ServerProcess::Log() const {
  return ReadFile(dir_ / "log") + ReadFile(dir_ / "output");
}

}  // namespace quivane::testing
