#include "support/network_island.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace quivane::testing {

namespace {

const char* const kIp = "/usr/sbin/ip";
const char* const kNamePrefix = "qv-island-";

// What `command` printed (standard output and error), and whether it
// succeeded.
bool RunCommand(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  std::string text;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  const int status = ::pclose(pipe);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (output != nullptr) *output = std::move(text);
  return status == 0;
}

// Islands whose test process is gone (killed before it could remove its
// own: a time limit, a crash) go, with their links and what still runs in
// them, so that they never pile up or stand in the way of a later run.
void RemoveAbandoned() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kNamePrefix)) continue;
    // The commands are made of the pid read back as a number, never of the
    // file's name: they go through a shell.
    const std::string digits = name.substr(std::string_view(kNamePrefix).size());
    const long owner = std::strtol(digits.c_str(), nullptr, 10);
    if (owner <= 0 || name != fmt::format("{}{}", kNamePrefix, owner)) continue;
    if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
    RunCommand(fmt::format("{} netns pids {}{} | xargs -r kill -9", kIp, kNamePrefix, owner));
    RunCommand(fmt::format("{} netns del {}{}", kIp, kNamePrefix, owner));
    RunCommand(fmt::format("{} link del qvo{}", kIp, owner));
  }
}

}  // namespace

NetworkIsland::NetworkIsland() {
  if (::geteuid() != 0) {
    failure_ = "making a network namespace needs root";
    return;
  }
  if (::access(kIp, X_OK) != 0) {
    failure_ = fmt::format("{} is not installed (package iproute2)", kIp);
    return;
  }
  RemoveAbandoned();
  // Names of this process's own, and a /30 of 10.128.0.0/9 from its pid,
  // so that suites running at once on one machine never share one.
  const unsigned pid = static_cast<unsigned>(::getpid());
  name_ = fmt::format("{}{}", kNamePrefix, pid);
  outsideLink_ = fmt::format("qvo{}", pid);
  insideLink_ = fmt::format("qvi{}", pid);
  const unsigned low = pid & 0x1fffff;
  const std::string net = fmt::format("10.{}.{}.", 128 + (low >> 14), (low >> 6) & 0xff);
  const unsigned base = (low & 0x3f) << 2;
  outside_ = net + std::to_string(base + 1);
  inside_ = net + std::to_string(base + 2);
  // One left by a killed run whose pid this process has now goes first.
  Run(fmt::format("{} netns del {}", kIp, name_));
  Run(fmt::format("{} link del {}", kIp, outsideLink_));
  const std::vector<std::string> steps{
      fmt::format("{} netns add {}", kIp, name_),
      fmt::format("{} link add {} type veth peer name {} netns {}", kIp, outsideLink_, insideLink_,
                  name_),
      fmt::format("{} addr add {}/30 dev {}", kIp, outside_, outsideLink_),
      fmt::format("{} link set {} up", kIp, outsideLink_),
      fmt::format("{} -n {} addr add {}/30 dev {}", kIp, name_, inside_, insideLink_),
      fmt::format("{} -n {} link set {} up", kIp, name_, insideLink_),
      fmt::format("{} -n {} link set lo up", kIp, name_),
  };
  for (const std::string& step : steps) {
    std::string output;
    if (!RunCommand(step, &output)) {
      // (In a container without CAP_NET_ADMIN, for one.)
      failure_ = fmt::format("'{}' failed: {}", step, output.empty() ? "no reason given" : output);
      return;
    }
  }
  ok_ = true;
}

NetworkIsland::~NetworkIsland() {
  if (name_.empty()) return;
  // The namespace's end of the pair goes with it, and the pair with it.
  Run(fmt::format("{} netns del {}", kIp, name_));
  Run(fmt::format("{} link del {}", kIp, outsideLink_));
}

std::vector<std::string> NetworkIsland::Wrapper() const { return {kIp, "netns", "exec", name_}; }

bool NetworkIsland::Cut() {
  return Run(fmt::format("{} -n {} link set {} down", kIp, name_, insideLink_));
}

bool NetworkIsland::Run(const std::string& command) { return RunCommand(command); }

}  // namespace quivane::testing
