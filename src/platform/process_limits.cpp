// POSIX process limits.
#include "platform/process_limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace quivane::platform {

Result<FileLimit> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return {{}, FormatError("getrlimit: {}", std::strerror(errno))};
  }
  // Both fields start at the limit found, so the early return and a failed setrlimit both report
  // it unchanged. With a soft limit of 1024 and a hard one of 4096, success gives before 1024 and
  // now 4096.
  FileLimit result{limit.rlim_cur, limit.rlim_cur};
  if (limit.rlim_cur == limit.rlim_max) return {result, {}};
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return {result, FormatError("setrlimit: {}", std::strerror(errno))};
  }
  result.now = raised.rlim_cur;
  return {result, {}};
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace quivane::platform
