// Runs a piece of code in a child process whose standard input, output and
// error are a pseudo-terminal, so a test can type into a console program and
// read its screen. The test owns the session; use it from one thread.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace quivane::testing {

class PtySession {
 public:
  // Forks; the child runs `body` on the terminal and hands the text it
  // returns back to the test (see Finish), then ends. The terminal starts in
  // the kernel's usual cooked mode, except that output is not post-processed,
  // so the screen shows exactly the bytes the child wrote. Fork only while no
  // other thread of the test holds a lock.
  explicit PtySession(std::function<std::string()> body);
  ~PtySession();

  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Waits until the screen holds `text` `count` times (or `timeout` passed);
  // true when it does.
  bool WaitForScreen(std::string_view text, int count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Types bytes as the user would.
  void Type(std::string_view bytes);
  // The terminal's current mode, as the child's side sees it.
  termios Mode() const;
  // Waits for the child to end and returns what its body returned
  // ("<child failed>" if it did not end normally, "<child hung>" if it was
  // silent for a minute and was killed). The whole screen stays in
  // screen().
  std::string Finish();

  const std::string& screen() const { return screen_; }

 private:
  // Reads what is there, waiting up to `timeout` for the first byte; false at
  // the end of the child's output.
  bool ReadScreen(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int master_ = -1;
  int result_ = -1;  // read end of the pipe that carries the body's text
  bool finished_ = false;
  std::string screen_;
};

// True when the two modes are the same in every flag and control character.
bool SameMode(const termios& a, const termios& b);

}  // namespace quivane::testing
