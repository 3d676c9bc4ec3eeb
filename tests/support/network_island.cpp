#include "support/network_island.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace quivane::testing {

namespace {

const char* const kIp = "/usr/sbin/ip";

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
  // Names and a /30 of 10.128.0.0/9 of this process's own, so that suites
  // running at once on one machine never share one.
  const unsigned pid = static_cast<unsigned>(::getpid()) & 0x1fffff;
  name_ = fmt::format("qv-island-{}", pid);
  outsideLink_ = fmt::format("qvo{}", pid);
  insideLink_ = fmt::format("qvi{}", pid);
  const std::string net = fmt::format("10.{}.{}.", 128 + (pid >> 14), (pid >> 6) & 0xff);
  const unsigned base = (pid & 0x3f) << 2;
  outside_ = net + std::to_string(base + 1);
  inside_ = net + std::to_string(base + 2);
  // One left by a run of this pid that was killed goes first.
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
    if (!Run(step)) {
      failure_ = fmt::format("'{}' failed (network namespaces not allowed here?)", step);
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

bool NetworkIsland::Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace quivane::testing
