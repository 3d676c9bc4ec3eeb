// The tests' helper programs started as children (see child.h).
#include "support/child.h"

#include <fcntl.h>
#include <unistd.h>

namespace quivane::testing {

pid_t SpawnChild(std::vector<std::string> args, const std::string& outputPath) {
  // The argument array is built before the fork, so the child only makes system calls: a lock
  // another thread held at the fork, such as the allocator's, would stay locked in it for good.
  std::vector<char*> raw;
  for (auto& arg : args) raw.push_back(arg.data());
  raw.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace quivane::testing
