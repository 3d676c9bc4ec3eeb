// Live traffic across the servers of a cluster: subscribers of every type
// and of "all" on every server, one publisher per type on alternate servers
// (so each type has one order), warmed up until every subscriber has had a
// message of its own; and the check that each one then got every message
// once, in its type's order. One test thread uses them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/ws_client.h"

namespace quivane::testing {

// One subscriber connection and the messages it got, in order (warm-ups,
// texts that begin with "warm", are not kept).
struct Receiver {
  std::string type;
  std::unique_ptr<WsClient> ws;
  std::vector<std::string> got;
  bool warm = false;

  // One message at most.
  void TakeOne(std::chrono::milliseconds wait);
  // Until none comes within `wait` (then 20 ms); whether any came.
  bool Take(std::chrono::milliseconds wait);
};

// Connects the receivers and publishers of `types` over `servers` and
// returns once every receiver had a warm-up (registrations happen out of
// the clients' sight) and the last warm-ups are drained. A fatal test
// failure when a connection fails or a receiver gets no warm-up.
void StartLiveMesh(const std::vector<ServerProcess*>& servers,
                   const std::vector<std::string>& types, std::vector<Receiver>& receivers,
                   std::vector<std::unique_ptr<WsClient>>& publishers);

// Each receiver got `perType` messages of each of its types (`types` of
// them for "all"), "<type> <n>" with n from `first`, each once and in order;
// waits up to 90 s for all of them. `logs` go with a failure.
void ExpectEveryMessageOnceInOrder(std::vector<Receiver>& receivers, size_t types, int perType,
                                   const std::string& logs, int first = 1);

}  // namespace quivane::testing
