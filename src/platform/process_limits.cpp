// POSIX process limits.
#include "platform/process_limits.h"

#include <sched.h>
#include <sys/resource.h>

#include <thread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace quivane::platform {

uint64_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

Result<FileLimit> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return {{}, FormatError("getrlimit: {}", std::strerror(errno))};
  }
  // Both fields start at the soft limit found, so a failed setrlimit below still returns it beside
  // the error.
  FileLimit result{limit.rlim_cur, limit.rlim_cur};
  if (limit.rlim_cur == limit.rlim_max) return {result, {}};
  rlimit raised = limit;
  // Going up to the hard limit needs no privilege: soft 1024 with hard 4096 gives before 1024, now
  // 4096.
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return {result, FormatError("setrlimit: {}", std::strerror(errno))};
  }
  result.now = raised.rlim_cur;
  return {result, {}};
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's mask; the call fails if the kernel's mask is larger than
  // cpu_set_t.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace quivane::platform
