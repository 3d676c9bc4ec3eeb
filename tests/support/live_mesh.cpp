// The live traffic of the cluster tests (see live_mesh.h).
#include "support/live_mesh.h"

#include <gtest/gtest.h>

#include <map>

namespace quivane::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void Receiver::TakeOne(std::chrono::milliseconds wait) {
  // rfind with position 0 tests only the start of the text. A warm-up uses up the call: nothing is
  // stored, and the caller is not told.
  if (auto message = ws->Receive(wait); message && message->rfind("warm", 0) != 0) {
    got.push_back(*message);
  }
}

bool Receiver::Take(std::chrono::milliseconds wait) {
  bool any = false;
  while (auto message = ws->Receive(wait)) {
    any = true;
    // A warm-up still counts in the result, which is how StartLiveMesh learns that a receiver is
    // registered.
    if (message->rfind("warm", 0) != 0) got.push_back(*message);
    // Only the first message gets the full wait; after it, a gap of 20 ms ends the backlog.
    wait = 20ms;
  }
  return any;
}

void StartLiveMesh(const std::vector<ServerProcess*>& servers,
                   const std::vector<std::string>& types, std::vector<Receiver>& receivers,
                   std::vector<std::unique_ptr<WsClient>>& publishers) {
  for (ServerProcess* server : servers) {
    for (const auto& type : types) {
      receivers.push_back({type, WsClient::Connect(server->port(), "/receive/" + type), {}});
    }
    receivers.push_back({"all", WsClient::Connect(server->port(), "/receive/all"), {}});
  }
  for (auto& receiver : receivers) ASSERT_NE(receiver.ws, nullptr);
  for (size_t t = 0; t < types.size(); ++t) {
    // With two servers and three types, the publishers go to servers 0, 1 and 0. The list of
    // servers must not be empty.
    publishers.push_back(
        WsClient::Connect(servers[t % servers.size()]->port(), "/send/" + types[t]));
    ASSERT_NE(publishers.back(), nullptr);
  }
  // A warm-up sent before a receiver is registered may never reach it, so every round sends new
  // ones.
  for (int round = 0; round < 200; ++round) {
    for (auto& publisher : publishers) ASSERT_TRUE(publisher->SendText("warm"));
    bool all = true;
    for (auto& receiver : receivers) {
      // Warm receivers are not read again here, so later rounds pile up on them until the drain at
      // the end.
      if (!receiver.warm) receiver.warm = receiver.Take(50ms);
      all = all && receiver.warm;
    }
    if (all) break;
  }
  for (auto& receiver : receivers) ASSERT_TRUE(receiver.warm) << receiver.type;
  for (auto& receiver : receivers) receiver.Take(300ms);  // the last warm-ups
}

void ExpectEveryMessageOnceInOrder(std::vector<Receiver>& receivers, size_t types, int perType,
                                   const std::string& logs, int first) {
  const auto end = Clock::now() + 90s;  // for all of them
  for (auto& receiver : receivers) {
    // With 3 types of 100 messages, "all" expects 300 and each other receiver 100.
    const size_t expected = receiver.type == "all" ? perType * types : perType;
    while (receiver.got.size() < expected && Clock::now() < end) receiver.Take(500ms);
    receiver.Take(300ms);  // a copy would show now
    std::map<std::string, int> lastOfType;
    int outOfOrder = 0;
    for (const auto& text : receiver.got) {
      const std::string type = text.substr(0, text.find(' '));
      const int number = std::stoi(text.substr(text.find(' ') + 1));
      // A type not seen before starts at first - 1. A gap counts once: 1, 2, 4, 5 gives one,
      // because 4 becomes the new last number. Messages missing from the end show only in the size
      // check.
      if (number != lastOfType.try_emplace(type, first - 1).first->second + 1) ++outOfOrder;
      lastOfType[type] = number;
    }
    EXPECT_EQ(receiver.got.size(), expected) << receiver.type << "\n" << logs;
    EXPECT_EQ(outOfOrder, 0) << receiver.type << ": lost, doubled or reordered\n" << logs;
  }
}

}  // namespace quivane::testing
