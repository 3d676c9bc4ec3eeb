// A network namespace joined to the test's own by a veth pair, so that the
// processes started in it can be cut off as a network partition cuts a host
// off: once Cut, their packets are dropped, and no connection is refused or
// reset (peers find out only by their own time limits). Made by the test
// with `ip` (root with CAP_NET_ADMIN only; ok() is false with the reason
// otherwise, for a skip) and removed, with its link, when the object goes;
// those of test processes that were killed first go when one is made. One
// test thread uses it.
#pragma once

#include <string>
#include <vector>

namespace quivane::testing {

class NetworkIsland {
 public:
  NetworkIsland();
  ~NetworkIsland();
  NetworkIsland(const NetworkIsland&) = delete;
  NetworkIsland& operator=(const NetworkIsland&) = delete;

  // Whether the island stands; otherwise why not (for a skip message).
  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }

  // The addresses of the link's two ends: the island's, and the test's
  // (a process here that binds it is reachable from the island).
  const std::string& inside() const { return inside_; }
  const std::string& outside() const { return outside_; }

  // What runs a program in the island: put before its arguments.
  std::vector<std::string> Wrapper() const;

  // The island's end of the link goes down: everything on it is cut off.
  bool Cut();

 private:
  bool Run(const std::string& command);

  std::string name_;
  std::string outsideLink_;
  std::string insideLink_;
  std::string inside_;
  std::string outside_;
  bool ok_ = false;
  std::string failure_;
};

}  // namespace quivane::testing
