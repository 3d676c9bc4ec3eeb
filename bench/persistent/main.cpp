// The persistent-mode benchmark: starts the real server (persistent, pacing
// off) for each scenario, once with its LevelDB store and once with the store
// in redis-servers of its own (one per shard), measures publish, delivery
// and replay rates over loopback WebSockets, then the raw LevelDB rates of
// the same records and the cost of one blocking-pool round trip, and prints
// the figures as Markdown. Single-threaded: one io_context runs every client; the server
// child is killed at the end of each scenario.
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "hand_over.h"
#include "load_client.h"
#include "raw_store.h"
#include "scenarios.h"
#include "server_child.h"
#include "store_in_process.h"

namespace quivane::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Messages per raw batch in the batched ceiling: large enough that the
// per-Write cost disappears, small enough to stay far below the write buffer.
constexpr uint64_t kRawMessagesPerBatch = 1000;
// Empty blocking-pool round trips timed: enough for a stable mean, a
// fraction of a second.
constexpr uint64_t kRoundTrips = 20000;

// What to run, filled with defaults that the command line overrides. The entries of subscribers
// and messages pair up by index: 1 id with 20000 messages, 10 with 10000, 100 with 5000, which
// makes 20000, 100000 and 500000 copies. Main refuses lists of different lengths.
struct Plan {
  std::vector<int> subscribers{1, 10, 100};
  // Fewer messages for more ids, so each run delivers a few hundred thousand
  // copies at most and stays within a minute or so.
  std::vector<uint64_t> messages{20000, 10000, 5000};
  // Used by the replay scenario and by the backlog rows of the raw part, so that their rates can
  // be compared.
  uint64_t backlog = 100000;
  bool live = true, away = true, replay = true, raw = true, trips = true;
  // One shard of two down under a publisher: off unless asked for by --only.
  bool shardDown = false;
  // Every way of going down is run at every rate, so the defaults give four runs. A rate of 0
  // means flat out.
  std::vector<std::string> shardDownHow{"freeze", "stop"};
  std::vector<uint64_t> shardDownRates{200, 0};
  // Seconds before, during and after the outage, in that order; RunScenarios reads exactly three
  // entries.
  std::vector<double> shardDownPhases{8, 12, 8};
  // Each scenario runs once per store, back to back.
  std::vector<std::string> stores{"leveldb", "redis"};
  // redis-servers the Redis store is spread over.
  int shards = 1;
  bool redisCluster = false;
};

// Filled by RunScenarios in the order of the runs and printed once all have ended. Failed runs are
// kept as well: they get a table row and make the exit status 1.
struct Report {
  std::vector<LiveFigures> live;
  std::vector<ReplayFigures> replay;
  std::vector<ShardDownFigures> shardDown;
};

// Returns the first line that begins with the prefix; the default empty prefix matches the very
// first line. A file that cannot be opened, or has no such line, gives an empty string.
std::string FirstLine(const fs::path& path, std::string_view startsWith = {}) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(startsWith, 0) == 0) return line;
  }
  return {};
}

// Scales by size: 100000 in 2 s prints "50.0 k/s", 5000000 in 2 s prints "2.50 M/s". A time of
// zero prints "-" and avoids the division.
std::string Rate(double count, double seconds) {
  if (seconds <= 0) return "-";
  const double rate = count / seconds;
  if (rate >= 1e6) return fmt::format("{:.2f} M/s", rate / 1e6);
  if (rate >= 1e3) return fmt::format("{:.1f} k/s", rate / 1e3);
  return fmt::format("{:.0f}/s", rate);
}

std::string CheckText(const DeliveryCheck& check) {
  if (check.Clean()) return "all, in order";
  return fmt::format("{} missing, {} duplicated, {} malformed", check.missing, check.duplicates,
                     check.malformed);
}

// The store is compared with the label "Redis" that StoreSettings assigns, not with the option's
// spelling "redis". Two shards might print "1.2 s + 0.8 s, Redis 0.9 s (0.45 + 0.45)"; with a
// single shard the bracket would only repeat the total and is left out.
std::string CpuText(const ServerCpu& cpu, const std::string& store) {
  if (store != "Redis") return fmt::format("{:.1f} s + {:.1f} s", cpu.ioThread, cpu.otherThreads);
  std::string text =
      fmt::format("{:.1f} s + {:.1f} s, Redis {:.1f} s", cpu.ioThread, cpu.otherThreads, cpu.redis);
  if (cpu.redisShards.size() > 1) {
    std::string each;
    for (double seconds : cpu.redisShards)
      each += fmt::format("{}{:.2f}", each.empty() ? "" : " + ", seconds);
    text += " (" + each + ")";
  }
  return text;
}

// The cores in use over `seconds`, and what of that was neither the server,
// Redis nor the benchmark (other work on the machine).
std::string MachineText(const ServerCpu& cpu, double clientCpu, double seconds) {
  if (seconds <= 0) return "-";
  // All terms are CPU seconds. With 12 busy over a 4 s run, of which the server used 6, Redis 2
  // and the benchmark 3, one is left: "3.00" cores in use, "others 0.25". The figures can add up
  // to more than machineBusy, so a negative rest is shown as 0.
  const double others = cpu.machineBusy - cpu.ioThread - cpu.otherThreads - cpu.redis - clientCpu;
  return fmt::format("{:.2f} of {}, others {:.2f}", cpu.machineBusy / seconds,
                     std::thread::hardware_concurrency(), std::max(0.0, others) / seconds);
}

// Each shard's Redis CPU over the run divided by the messages published:
// what one more shard takes off each, the figure shards are sized by.
std::string RedisPerMessageText(const ServerCpu& cpu, const std::string& store, uint64_t messages) {
  if (store != "Redis" || messages == 0) return "-";
  std::string text;
  for (double seconds : cpu.redisShards) {
    // Seconds per message turned into microseconds: 0.5 s of CPU over 20000 messages is 25.0.
    text += fmt::format("{}{:.1f}", text.empty() ? "" : " / ",
                        seconds / static_cast<double>(messages) * 1e6);
  }
  return text + " µs";
}

// The settings of each store to run: LevelDB, and Redis with `redis`.
std::vector<std::pair<std::string, ScenarioSettings>> StoreSettings(
    const ScenarioSettings& settings, const Plan& plan, const RedisShards* redis) {
  // Each store gets its own copy of the settings, in the order of --stores. The redis pointer is
  // borrowed from Main and stays null for LevelDB. The labels made here are what the table code
  // later tests and prints.
  std::vector<std::pair<std::string, ScenarioSettings>> stores;
  for (const std::string& store : plan.stores) {
    ScenarioSettings each = settings;
    each.redis = store == "redis" ? redis : nullptr;
    stores.emplace_back(store == "redis" ? "Redis" : "LevelDB", each);
  }
  return stores;
}

// Runs the scenarios strictly one after another, so that no two compete for the machine. A failure
// reported in the figures is logged and the next run goes on; an exception ends the whole
// coroutine, though results already in the report still get printed. The reference parameters must
// outlive the coroutine, which Main ensures by staying in io.run().
asio::awaitable<void> RunScenarios(const ScenarioSettings& settings, const Plan& plan,
                                   const RedisShards* redis, Report& report) {
  static constexpr bool kAwayModes[] = {false, true};
  const auto stores = StoreSettings(settings, plan, redis);
  // For one subscriber count the stores run back to back, first live and then away, so that the
  // rows to be compared are measured close together in time.
  for (size_t i = 0; i < plan.subscribers.size(); ++i) {
    for (bool away : kAwayModes) {
      // Each mode has its own switch, so --only can select one without the other.
      if (!(away ? plan.away : plan.live)) continue;
      for (const auto& [store, storeSettings] : stores) {
        std::fprintf(stderr, "%s, %s: %d subscriber ids, %llu messages...\n", store.c_str(),
                     away ? "away" : "live", plan.subscribers[i],
                     static_cast<unsigned long long>(plan.messages[i]));
        LiveFigures figures =
            co_await RunLive(storeSettings, plan.subscribers[i], plan.messages[i], away);
        // Must be set before printing, as CpuText and RedisPerMessageText choose their columns by
        // this label.
        figures.store = store;
        if (!figures.failure.empty()) {
          std::fprintf(stderr, "  failed: %s\n", figures.failure.c_str());
        }
        report.live.push_back(std::move(figures));
      }
    }
  }
  if (plan.replay) {
    for (const auto& [store, storeSettings] : stores) {
      std::fprintf(stderr, "%s, replay: backlog of %llu messages...\n", store.c_str(),
                   static_cast<unsigned long long>(plan.backlog));
      ReplayFigures figures = co_await RunReplay(storeSettings, plan.backlog);
      figures.store = store;
      if (!figures.failure.empty()) {
        std::fprintf(stderr, "  failed: %s\n", figures.failure.c_str());
      }
      report.replay.push_back(std::move(figures));
    }
  }
  // Passes over StoreSettings and uses the Redis shards directly: these runs are about Redis
  // alone, whatever other stores are listed.
  if (plan.shardDown) {
    for (const std::string& how : plan.shardDownHow) {
      for (uint64_t rate : plan.shardDownRates) {
        ShardDownPlan each;
        // Everything but "stop" counts as a freeze; the option check lets only these two words
        // through.
        each.how = how == "stop" ? ShardDownHow::kStop : ShardDownHow::kFreeze;
        each.rate = rate;
        each.beforeSeconds = plan.shardDownPhases[0];
        each.downSeconds = plan.shardDownPhases[1];
        each.afterSeconds = plan.shardDownPhases[2];
        std::fprintf(stderr, "Redis, one shard of two down (%s), %s...\n", how.c_str(),
                     rate == 0 ? "flat out" : fmt::format("{}/s", rate).c_str());
        // A copy, so that the shared settings keep their own redis pointer.
        ScenarioSettings onShards = settings;
        onShards.redis = redis;
        ShardDownFigures figures = co_await RunShardDown(onShards, each);
        if (!figures.failure.empty()) {
          std::fprintf(stderr, "  failed: %s\n", figures.failure.c_str());
        }
        report.shardDown.push_back(std::move(figures));
      }
    }
  }
}

// Prints one row per run, and every row form has to fill the header's twelve columns. A new column
// therefore means changing the header, the separator and all three row formats.
void PrintLive(const std::vector<LiveFigures>& live, size_t payloadBytes) {
  std::printf("\n### Publishing to connected subscriber ids (%zu-byte payloads)\n\n", payloadBytes);
  std::printf(
      "| store | ids | messages | publish: server took | delivery: copies | "
      "all delivered after | delivery rate | server CPU (I/O thread + others) | "
      "Redis CPU per message, by shard | bench CPU | cores busy | received |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const LiveFigures& f : live) {
    // Holds two cells, store and ids, with the bar between them; the row formats count on that.
    const std::string ids =
        fmt::format("{} | {}{}", f.store, f.subscribers, f.idsAway ? ", away" : "");
    if (!f.failure.empty()) {
      // The message is cut to 80 characters to keep the row readable. The delivery check is still
      // shown, since it tells how far the run came.
      std::printf("| %s | %llu | failed: %s | | | | | | | | %s |\n", ids.c_str(),
                  static_cast<unsigned long long>(f.messages), f.failure.substr(0, 80).c_str(),
                  CheckText(f.check).c_str());
      continue;
    }
    // Nothing is delivered to absent ids, so the delivery cells show "-" and the busy cores are
    // taken over the publishing time instead of the delivery time.
    if (f.idsAway) {
      std::printf("| %s | %llu | %.2f s, %s | - | - | - | %s | %s | %.1f s | %s | - |\n",
                  ids.c_str(), static_cast<unsigned long long>(f.messages), f.publishSeconds,
                  Rate(static_cast<double>(f.messages), f.publishSeconds).c_str(),
                  CpuText(f.serverCpu, f.store).c_str(),
                  RedisPerMessageText(f.serverCpu, f.store, f.messages).c_str(), f.clientCpu,
                  MachineText(f.serverCpu, f.clientCpu, f.publishSeconds).c_str());
      continue;
    }
    // Each message goes to every id: 5000 messages to 100 ids are 500000 copies. The delivery rate
    // counts copies, the publish rate messages.
    const double copies = static_cast<double>(f.messages) * f.subscribers;
    std::printf("| %s | %llu | %.2f s, %s | %.0f | %.2f s | %s | %s | %s | %.1f s | %s | %s |\n",
                ids.c_str(), static_cast<unsigned long long>(f.messages), f.publishSeconds,
                Rate(static_cast<double>(f.messages), f.publishSeconds).c_str(), copies,
                f.deliverySeconds, Rate(copies, f.deliverySeconds).c_str(),
                CpuText(f.serverCpu, f.store).c_str(),
                RedisPerMessageText(f.serverCpu, f.store, f.messages).c_str(), f.clientCpu,
                MachineText(f.serverCpu, f.clientCpu, f.deliverySeconds).c_str(),
                CheckText(f.check).c_str());
  }
}

// Each row covers two phases of one run, publishing while the id is away and the replay after it
// returns, each with its own server CPU. Both row forms fill ten columns.
void PrintReplay(const std::vector<ReplayFigures>& replays) {
  std::printf("\n### Replay of a backlog on reconnect (one id)\n\n");
  std::printf(
      "| store | backlog | publish while away | server CPU | first message after | "
      "all after | replay rate | server CPU (I/O thread + others) | bench CPU | "
      "received |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const ReplayFigures& f : replays) {
    if (!f.failure.empty()) {
      std::printf("| %s | failed: %s (%s) | | | | | | | | |\n", f.store.c_str(),
                  f.failure.substr(0, 80).c_str(), CheckText(f.check).c_str());
      continue;
    }
    // Serves both rates, since the messages published while away are the ones replayed.
    const double backlog = static_cast<double>(f.backlog);
    std::printf("| %s | %llu | %.2f s, %s | %s | %.3f s | %.2f s | %s | %s | %.1f s | %s |\n",
                f.store.c_str(), static_cast<unsigned long long>(f.backlog), f.publishSeconds,
                Rate(backlog, f.publishSeconds).c_str(), CpuText(f.publishCpu, f.store).c_str(),
                f.firstMessageSeconds, f.replaySeconds, Rate(backlog, f.replaySeconds).c_str(),
                CpuText(f.replayCpu, f.store).c_str(), f.replayClientCpu,
                CheckText(f.check).c_str());
  }
}

// Compares the ids on the shard that stays up with those on the shard that goes down. Both row
// forms fill twelve columns.
void PrintShardDown(const std::vector<ShardDownFigures>& runs) {
  std::printf("\n### One Redis shard of two down (messages a second per id)\n\n");
  std::printf(
      "| down how | publisher | healthy ids: before | while down | after | while down / "
      "before | healthy ids' longest stall: first 2 s, later | longest wait of a message for them "
      "while down | "
      "down ids: before, while down | down ids caught up after | published | received |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const ShardDownFigures& f : runs) {
    const char* how = f.plan.how == ShardDownHow::kStop ? "stopped" : "frozen";
    const std::string rate =
        f.plan.rate == 0 ? std::string("flat out") : fmt::format("{}/s", f.plan.rate);
    const std::string received =
        fmt::format("healthy: {}; down: {}", CheckText(f.healthyCheck), CheckText(f.downCheck));
    if (!f.failure.empty()) {
      std::printf("| %s | %s | failed: %s | | | | | | | | | %s |\n", how, rate.c_str(),
                  f.failure.substr(0, 80).c_str(), received.c_str());
      continue;
    }
    // The share of their rate the healthy ids keep: 190 a second during the outage against 200
    // before prints 95 %. Without a rate before, it prints 0 and does not divide by zero.
    const double ratio = f.healthyBefore > 0 ? f.healthyDuring / f.healthyBefore : 0;
    // The longest wait is shown only for a paced publisher. A negative downCaughtUp stands for no
    // value and prints "-". The strings made by fmt::format in the arguments live until printf
    // returns, so their c_str() pointers hold for the call.
    std::printf(
        "| %s | %s | %.0f | %.0f | %.0f | %.0f %% | %.2f s, %.2f s | %s | %.0f, %.0f | %s | %llu | "
        "%s |\n",
        how, rate.c_str(), f.healthyBefore, f.healthyDuring, f.healthyAfter, ratio * 100,
        f.firstStall, f.laterStall,
        f.plan.rate == 0 ? "-" : fmt::format("{:.2f} s", f.longestWait).c_str(), f.downBefore,
        f.downDuring, f.downCaughtUp < 0 ? "-" : fmt::format("{:.2f} s", f.downCaughtUp).c_str(),
        static_cast<unsigned long long>(f.published), received.c_str());
  }
}

// Store calls in-process count no records: their columns show "-".
void PrintRawRow(const char* what, int subscribers, const RawFigures& f) {
  // Zero writes means the run did not count them, so Writes, records/s and bytes all print "-",
  // while the message rate is still given.
  const bool counted = f.writes > 0;
  std::printf(
      "| %s | %d | %llu | %s | %.2f s | %s | %s | %s |\n", what, subscribers,
      static_cast<unsigned long long>(f.messages), counted ? std::to_string(f.writes).c_str() : "-",
      f.seconds, Rate(static_cast<double>(f.messages), f.seconds).c_str(),
      counted ? Rate(static_cast<double>(f.puts), f.seconds).c_str() : "-",
      counted && f.seconds > 0
          ? fmt::format("{:.1f} MB/s", static_cast<double>(f.bytes) / f.seconds / 1e6).c_str()
          : "-");
}

// Measures and prints row by row: each figure is computed as an argument, so its row appears as
// soon as that run ends. All runs use the same directory and must stay sequential. An exception
// leaves the rows printed so far and goes up to Main.
void RunAndPrintRaw(const fs::path& scratch, const Plan& plan, size_t payloadBytes) {
  std::fprintf(stderr, "raw LevelDB...\n");
  std::printf("\n### Raw LevelDB, same records, and the store's calls in-process (no server)\n\n");
  std::printf("| how | ids | messages | Writes | time | messages/s | records/s | bytes |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  const fs::path dir = scratch / "raw";
  for (size_t i = 0; i < plan.subscribers.size(); ++i) {
    const int ids = plan.subscribers[i];
    PrintRawRow("a Write per stored copy and per fan-out", ids,
                RawWritesPerMessage(dir, ids, plan.messages[i], payloadBytes));
    // The 1000 in the label is plain text; change it together with kRawMessagesPerBatch.
    PrintRawRow("batches of 1000 messages", ids,
                RawWritesBatched(dir, ids, plan.messages[i], payloadBytes, kRawMessagesPerBatch));
    PrintRawRow("batches of 1000 messages, taken in and handed out", ids,
                RawWritesBatchedWithHandOut(dir, ids, plan.messages[i], payloadBytes,
                                            kRawMessagesPerBatch));
    PrintRawRow("store in-process: 2 Queue::Enqueue per message", ids,
                QueueEnqueues(dir, ids, plan.messages[i], payloadBytes));
  }
  // The backlog rows use one id, as the replay scenario does, to set a ceiling beside its figures.
  PrintRawRow("backlog: a Write per stored copy and per fan-out", 1,
              RawWritesPerMessage(dir, 1, plan.backlog, payloadBytes));
  PrintRawRow("backlog: batches of 1000 messages", 1,
              RawWritesBatched(dir, 1, plan.backlog, payloadBytes, kRawMessagesPerBatch));
  PrintRawRow("backlog drain: 2 reads + a Write per message", 1,
              RawDrain(dir, plan.backlog, payloadBytes));
  PrintRawRow("backlog drain, store in-process: Peek + message Get + PrefixQueue::Dequeue", 1,
              DeliverySteps(dir, plan.backlog, payloadBytes));
  // The 256 in the label and the last argument have to agree.
  PrintRawRow("backlog drain, store in-process: Queue::PeekRun of 256 + AcknowledgeThrough", 1,
              DeliveryRuns(dir, plan.backlog, payloadBytes, 256));
}

// Reads the options, runs the parts in a fixed order and prints Markdown to stdout, while progress
// and errors go to stderr, so redirected output holds only the report. Returns 0 on success, 2 for
// options that do not fit together, and 1 when the scratch directory cannot be made or a part
// fails.
int Main(int argc, char** argv) {
  CLI::App app{
      "Persistent-mode benchmark: starts the real server with pacing off and measures "
      "publish, delivery and replay rates over loopback"};
  ScenarioSettings settings;
  // The path set at build time is only the default; --binary replaces it.
  settings.binary = QUIVANE_BENCH_BINARY;
  Plan plan;
  int waitLimitSeconds = 120;
  std::vector<std::string> only;
  app.add_option("--binary", settings.binary, "The quivane executable")->capture_default_str();
  app.add_option("--subscribers", plan.subscribers, "Subscriber id counts, one live run each")
      ->capture_default_str();
  app.add_option("--messages", plan.messages, "Messages per live run, one per subscriber count")
      ->capture_default_str();
  app.add_option("--backlog", plan.backlog, "Messages in the replayed backlog")
      ->capture_default_str();
  app.add_option("--payload", settings.payloadBytes, "Bytes per message")->capture_default_str();
  app.add_option("--wait-limit", waitLimitSeconds, "Seconds any one wait may take")
      ->capture_default_str();
  app.add_option("--stores", plan.stores, "The stores each scenario runs on, back to back")
      ->check(CLI::IsMember({"leveldb", "redis"}))
      ->capture_default_str();
  app.add_option("--shards", plan.shards,
                 "redis-servers the Redis store is spread over (one --redis list)")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_flag("--rediscluster", plan.redisCluster,
               "The --shards redis-servers are one Redis Cluster (masters without replicas, "
               "the slots split evenly), given as redis-cluster://");
  app.add_option("--only", only,
                 "Run only these parts: live, away, replay, raw, trips, sharddown (one shard "
                 "of two down, only when asked for; needs --stores redis --shards 2)")
      ->check(CLI::IsMember({"live", "away", "replay", "raw", "trips", "sharddown"}));
  app.add_option("--sharddown", plan.shardDownHow,
                 "How the shard goes down: freeze (SIGSTOP), stop (SHUTDOWN SAVE, then started "
                 "again with its data)")
      ->check(CLI::IsMember({"freeze", "stop"}))
      ->capture_default_str();
  app.add_option("--rates", plan.shardDownRates,
                 "Publisher rates of the shard-down runs, messages a second (0: flat out)")
      ->capture_default_str();
  app.add_option("--phases", plan.shardDownPhases,
                 "Seconds of the shard-down runs: before, down, after")
      ->expected(3)
      ->capture_default_str();
  // The macro returns from Main on a parse error and also on --help, which is why nothing that
  // needs cleaning up is created before it.
  CLI11_PARSE(app, argc, argv);
  // RunScenarios and RunAndPrintRaw index both lists with the same i, so a shorter messages list
  // would be read past its end.
  if (plan.messages.size() != plan.subscribers.size()) {
    std::fprintf(stderr, "--messages needs one count per --subscribers entry\n");
    return 2;
  }
  // WritePayload would enlarge a smaller buffer, and the tables would then name a size that was
  // not sent.
  if (settings.payloadBytes < kMinPayloadBytes) {
    std::fprintf(stderr, "--payload must be at least %zu\n", kMinPayloadBytes);
    return 2;
  }
  // With --only, all six switches are set anew, so parts not named go off: "--only raw" leaves
  // just the raw rows. Without it the defaults hold, with the shard-down runs off.
  if (!only.empty()) {
    auto wanted = [&only](const char* part) {
      return std::find(only.begin(), only.end(), part) != only.end();
    };
    plan.live = wanted("live");
    plan.away = wanted("away");
    plan.replay = wanted("replay");
    plan.raw = wanted("raw");
    plan.trips = wanted("trips");
    plan.shardDown = wanted("sharddown");
  }
  settings.waitLimit = std::chrono::seconds(waitLimitSeconds);

  // mkdtemp replaces the X's in place, so it needs a writable string, and the path may be stored
  // in the settings only after the call.
  std::string pattern = (fs::temp_directory_path() / "quivane-pbench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a scratch directory\n");
    return 1;
  }
  settings.scratch = pattern;
  // Installed before the first scenario can start a server.
  KillServerOnSignals();

  std::printf("## Persistent mode: %s\n\n", settings.binary.c_str());
  std::printf("- machine: %u CPUs, %s\n", std::thread::hardware_concurrency(),
              FirstLine("/proc/cpuinfo", "model name").c_str());
  std::printf("- load average before: %s\n", FirstLine("/proc/loadavg").c_str());

  // Stays null when no scenario needs Redis, for example with "--only trips", so that no
  // redis-server is started for nothing. Otherwise one set of shards serves all Redis scenarios.
  std::unique_ptr<RedisShards> redis;
  if (std::find(plan.stores.begin(), plan.stores.end(), "redis") != plan.stores.end() &&
      (plan.live || plan.away || plan.replay || plan.shardDown)) {
    redis = RedisShards::Start(settings.scratch / "redis", plan.shards, plan.redisCluster);
    std::printf("- Redis store: %d redis-server %s%s, `--redis %s`\n", plan.shards,
                plan.redisCluster ? "master" : "shard", plan.shards == 1 ? "" : "s",
                redis->urls().c_str());
  }
  // Output to a file or pipe is held in a buffer; flushing shows the heading before the long runs
  // begin.
  std::fflush(stdout);

  Report report;
  int status = 0;
  asio::io_context io(1);
  // The handler turns an exception into exit status 1 instead of letting it out of io.run(), so
  // the tables and the cleanup below still happen. Capturing status by reference works because
  // run() returns before Main does.
  asio::co_spawn(io, RunScenarios(settings, plan, redis.get(), report),
                 [&status](std::exception_ptr failure) {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     std::fprintf(stderr, "benchmark failed: %s\n", e.what());
                   }
                   status = 1;
                 });
  io.run();

  // Parts that were not run leave no empty table. The flush below puts the finished tables out
  // before the raw part starts.
  if (!report.live.empty()) PrintLive(report.live, settings.payloadBytes);
  if (!report.replay.empty()) PrintReplay(report.replay);
  if (!report.shardDown.empty()) PrintShardDown(report.shardDown);
  std::fflush(stdout);
  // Runs after the scenarios so that it does not load the disk while they are measured. Its
  // exception is caught here, which lets the round trips and the cleanup go on.
  if (plan.raw) {
    try {
      RunAndPrintRaw(settings.scratch, plan, settings.payloadBytes);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "raw LevelDB failed: %s\n", e.what());
      status = 1;
    }
  }
  if (plan.trips) {
    // Total seconds divided by the number of trips: 0.3 s over 20000 would print 15.0 µs.
    const double seconds = BlockingRoundTrips(kRoundTrips);
    std::printf(
        "\n- an empty RunBlocking round trip (I/O thread to the blocking pool and back): "
        "%.1f µs on average over %llu\n",
        seconds / static_cast<double>(kRoundTrips) * 1e6,
        static_cast<unsigned long long>(kRoundTrips));
  }
  std::printf("\n- load average after: %s\n", FirstLine("/proc/loadavg").c_str());

  // Scenarios report failure as text in their figures, not as an exception, so the handler above
  // does not see it and the status has to be gathered here.
  for (const LiveFigures& f : report.live) {
    if (!f.failure.empty()) status = 1;
  }
  for (const ReplayFigures& f : report.replay) {
    if (!f.failure.empty()) status = 1;
  }
  for (const ShardDownFigures& f : report.shardDown) {
    if (!f.failure.empty()) status = 1;
  }
  // Given up before the scratch directory is removed, because the shards were started with a
  // directory inside it.
  redis.reset();
  std::error_code ignored;
  // A failed removal does not change the exit status, as the measurements are already complete.
  fs::remove_all(settings.scratch, ignored);
  return status;
}

}  // namespace
}  // namespace quivane::bench

int main(int argc, char** argv) { return quivane::bench::Main(argc, argv); }
