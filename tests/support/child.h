// The tests' helper programs (redis-server, redis-cli) started as children:
// standard input from /dev/null, standard output and error to a file. The
// caller owns the child (kills and waits for it). Any test thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quivane::testing {

// Starts `args` (the binary's path first) with its output and errors in
// `outputPath` (made anew). The child's pid; a child that cannot run the
// binary ends with 127.
pid_t SpawnChild(std::vector<std::string> args, const std::string& outputPath = "/dev/null");

}  // namespace quivane::testing
