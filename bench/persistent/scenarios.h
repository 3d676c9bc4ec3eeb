// The measured scenarios against a real server child: publishing to N
// connected subscriber ids (publish and delivery rates), the replay of a
// backlog stored while one id was away, and one Redis shard of two going down
// under a publisher (the other shard's ids' rate before, while and after). Each scenario starts its
// own server in a fresh scratch directory and kills it before it returns. Coroutines on the
// benchmark's single io_context thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "server_child.h"

namespace quivane::bench {

struct ScenarioSettings {
  std::string binary;              // the quivane executable
  std::filesystem::path scratch;   // scenarios make their directories here
  size_t payloadBytes = 64;        // every published message
  std::chrono::seconds waitLimit;  // the bound of every wait of a scenario
  // The store: LevelDB in the server's home, or these Redis shards (emptied
  // before each scenario).
  const RedisShards* redis = nullptr;
};

// What the subscribers saw of the measured messages, over all of them.
struct DeliveryCheck {
  uint64_t delivered = 0;  // received, duplicates included
  uint64_t missing = 0;    // expected but never received
  uint64_t duplicates = 0;
  uint64_t malformed = 0;
  bool Clean() const { return missing == 0 && duplicates == 0 && malformed == 0; }
};

struct LiveFigures {
  std::string store;  // "LevelDB" or "Redis"
  int subscribers = 0;
  uint64_t messages = 0;
  // The ids were subscribed, then disconnected before publishing: only the
  // publish figures (the store's work without delivery) are measured.
  bool idsAway = false;
  // From the first write until the server had read the last message.
  double publishSeconds = 0;
  // From the first write until every subscriber had every message.
  double deliverySeconds = 0;
  DeliveryCheck check;
  ServerCpu serverCpu;   // over the delivery time (ids away: the publish time)
  double clientCpu = 0;  // the benchmark's own CPU over the same time
  std::string failure;   // empty when the scenario completed
};

struct ReplayFigures {
  std::string store;
  uint64_t backlog = 0;
  // Publishing the backlog while the id is away: the store alone.
  double publishSeconds = 0;
  ServerCpu publishCpu;
  // From the reconnect's first byte to the first and the last message.
  double firstMessageSeconds = 0;
  double replaySeconds = 0;
  DeliveryCheck check;
  ServerCpu replayCpu;
  double replayClientCpu = 0;
  std::string failure;
};

// Starts a server, connects `subscribers` ids (s0, s1, ...) to the type "t",
// waits until each is subscribed, then publishes `messages` measured messages
// and waits until every id has received all of them. With `idsAway` the ids
// disconnect before the publishing, which is then all that is measured.
boost::asio::awaitable<LiveFigures> RunLive(const ScenarioSettings& settings, int subscribers,
                                            uint64_t messages, bool idsAway);

// Starts a server, subscribes the id "replay" to "t" and disconnects it,
// publishes `backlog` messages, reconnects the id and waits for all of them.
boost::asio::awaitable<ReplayFigures> RunReplay(const ScenarioSettings& settings, uint64_t backlog);

// One shard of two down.
enum class ShardDownHow {
  kFreeze,  // SIGSTOP, then SIGCONT: connections open, no answer
  kStop,    // SHUTDOWN SAVE, then started again on its port with its data
};

struct ShardDownPlan {
  ShardDownHow how = ShardDownHow::kFreeze;
  uint64_t rate = 0;  // messages a second; 0: as fast as the server reads them
  double beforeSeconds = 8, downSeconds = 12, afterSeconds = 8;
  int idsPerShard = 4;
};

// Messages a second per id, over a window of the run.
struct ShardDownFigures {
  ShardDownPlan plan;
  uint64_t published = 0;
  double healthyBefore = 0, healthyDuring = 0, healthyAfter = 0;
  double downBefore = 0, downDuring = 0;
  // Longest time no healthy id received anything while messages were being
  // published: in the first 2 s after the shard went down (the first wait)
  // and from then until it came back.
  double firstStall = 0, laterStall = 0;
  // While the shard was down, the longest a message sent had waited (from its
  // sending, while some healthy id lacked it): at a steady rate, how long the
  // server held the publisher, plus the delivery.
  double longestWait = 0;
  // From the shard's return until its ids had every message sent before it.
  double downCaughtUp = -1;
  DeliveryCheck healthyCheck, downCheck;
  std::string failure;
};

boost::asio::awaitable<ShardDownFigures> RunShardDown(const ScenarioSettings& settings,
                                                      const ShardDownPlan& plan);

}  // namespace quivane::bench
