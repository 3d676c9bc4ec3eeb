// The pseudo-terminal session: openpty, then fork; the child makes the
// terminal its controlling terminal and standard streams (login_tty).
#include "support/pty_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quivane::testing {
namespace {

void WriteAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

PtySession::PtySession(std::function<std::string()> body) {
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  termios mode{};
  ::tcgetattr(slave, &mode);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &mode);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::close(master_);
    ::close(pipe_fds[0]);
    if (::login_tty(slave) != 0) std::_Exit(3);
    std::string result;
    try {
      result = body();
    } catch (const std::exception& e) {
      result = std::string("<exception: ") + e.what() + ">";
    } catch (...) {
      result = "<exception>";
    }
    WriteAllTo(pipe_fds[1], result);
    std::_Exit(0);
  }
  ::close(slave);
  ::close(pipe_fds[1]);
  result_ = pipe_fds[0];
}

PtySession::~PtySession() {
  if (!finished_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (result_ >= 0) ::close(result_);
}

bool PtySession::ReadScreen(std::chrono::milliseconds timeout) {
  pollfd watch{master_, POLLIN, 0};
  int ready = ::poll(&watch, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return ready == 0;  // nothing yet is not the end
  char buffer[4096];
  ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n <= 0) return !(n == 0 || errno == EIO);
  screen_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool PtySession::WaitForScreen(std::string_view text, int count,
                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto occurrences = [&] {
    int found = 0;
    for (size_t at = screen_.find(text); at != std::string::npos;
         at = screen_.find(text, at + text.size())) {
      ++found;
    }
    return found;
  };
  while (occurrences() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!ReadScreen(std::min(left, std::chrono::milliseconds(100)))) return false;
  }
  return true;
}

void PtySession::Type(std::string_view bytes) { WriteAllTo(master_, bytes); }

termios PtySession::Mode() const {
  termios mode{};
  ::tcgetattr(master_, &mode);
  return mode;
}

std::string PtySession::Finish() {
  // The result pipe closes when the child ends; drain the screen meanwhile so
  // the child never blocks on a full terminal.
  std::string result;
  bool hung = false;
  for (;;) {
    pollfd watch[2] = {{result_, POLLIN, 0}, {master_, POLLIN, 0}};
    if (::poll(watch, 2, 60000) <= 0) {
      // A child silent for a minute will not end by itself (say, it waits on
      // a lock inherited from the fork); end it so the test fails instead of
      // hanging.
      hung = true;
      ::kill(pid_, SIGKILL);
      break;
    }
    if (watch[1].revents & POLLIN) ReadScreen(std::chrono::milliseconds(0));
    if (watch[0].revents & (POLLIN | POLLHUP)) {
      char buffer[4096];
      ssize_t n = ::read(result_, buffer, sizeof buffer);
      if (n <= 0) break;
      result.append(buffer, static_cast<size_t>(n));
    }
  }
  // What the child wrote last may still wait in the terminal.
  for (;;) {
    pollfd watch{master_, POLLIN, 0};
    if (::poll(&watch, 1, 50) <= 0 || !ReadScreen(std::chrono::milliseconds(0))) break;
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  finished_ = true;
  if (hung) return "<child hung>";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return result;
}

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace quivane::testing
