// Scenarios: connect phase (bounded concurrency and time), publishing with a
// window of deliveries in flight, a bounded drain, and the figures.
#include "scenarios.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "machine_stats.h"

namespace quivane::bench {

namespace asio = boost::asio;

namespace {

// Runs one scenario per call and returns its figures as one JSON object. Scenarios built on Run
// share a pattern: Add connections, Connect a range of them, start the sending on the connection's
// own worker thread, poll counters from the main thread, then Stop. The workers' histograms and
// counts are read after Stop, once their threads are joined. CPU and memory readings bracket the
// phases being measured. RunSilent, RunHandshakes and RunRecords do without Run and use blocking
// sockets, the latter two through TlsClient.
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A JSON object built field by field.
class Json {
 public:
  // The value goes in as it stands, so it must already be valid JSON. Before the first field the
  // text is just "{", so a length above 1 means a comma is due.
  void Raw(const char* key, const std::string& value) {
    text_ += text_.size() > 1 ? "," : "";
    text_ += std::string("\"") + key + "\":" + value;
  }
  void Str(const char* key, const std::string& value) {
    std::string quoted = "\"";
    // Quotes and backslashes get a backslash in front, control characters are dropped, and other
    // bytes pass unchanged. A label such as a"b is written as a\"b.
    for (char c : value) {
      if (c == '"' || c == '\\') quoted += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
    }
    Raw(key, quoted + "\"");
  }
  void Num(const char* key, double value, int digits = 1) {
    // JSON has no way to write infinity or NaN, so these become null and the line stays parseable.
    if (!std::isfinite(value)) return Raw(key, "null");
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
    Raw(key, buffer);
  }
  void Int(const char* key, uint64_t value) { Raw(key, std::to_string(value)); }
  void Bool(const char* key, bool value) { Raw(key, value ? "true" : "false"); }
  // Returns a closed copy; text_ itself stays open.
  std::string Done() { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

// The prefix lets one result hold several intervals: "hold_" gives hold_client_cpu_pct and so on.
// A share of -1, meaning it could not be measured, is written as -1.
void CpuFields(Json& json, const CpuShares& shares, const std::string& prefix = "") {
  json.Num((prefix + "client_cpu_pct").c_str(), shares.clientPct);
  json.Num((prefix + "broker_cpu_pct").c_str(), shares.serverPct);
  json.Num((prefix + "machine_idle_pct").c_str(), shares.machineIdlePct);
  json.Num((prefix + "other_cpu_pct").c_str(), shares.otherPct);
}

// The worker threads and every connection, for one run.
struct Run {
  explicit Run(const RunOptions& runOptions) : options(runOptions) {
    // A thread count of 0 or less still gives one worker, which Add needs for its modulo.
    for (int i = 0; i < std::max(1, options.threads); ++i) {
      auto worker = std::make_unique<Worker>();
      // Keeps io.run() from returning while there is no work. Without the guard the thread would
      // end before the first connection is posted to it.
      guards.emplace_back(asio::make_work_guard(worker->io));
      // The thread keeps this plain pointer. It stays valid when the unique_ptr moves into the
      // vector, since the Worker itself does not move.
      Worker* w = worker.get();
      w->thread = std::thread([w] { w->io.run(); });
      workers.push_back(std::move(worker));
    }
  }

  // Covers a path that leaves without calling Stop(): destroying a std::thread that was not joined
  // would terminate the process. After an explicit Stop() this does nothing.
  ~Run() { Stop(); }

  void Stop() {
    if (stopped) return;
    stopped = true;
    // Raised before the closes are posted, so it is already up when the first of them runs.
    shuttingDown = true;
    for (auto& worker : workers) {
      Worker* w = worker.get();
      // A connection is closed on the thread of its own worker, so its handlers don't run at the
      // same time as Close(). The handler walks the whole list and skips the other workers'
      // connections; the main thread is in Stop() meanwhile and adds none.
      asio::post(w->io, [this, w] {
        for (auto& c : connections) {
          if (&c->worker() == w) c->Close();
        }
      });
    }
    // The closes get 50 ms to run, because io.stop() abandons whatever is still queued. The joins
    // come last; after them the main thread can read what the workers wrote without a race.
    SleepMs(50);
    guards.clear();
    for (auto& worker : workers) worker->io.stop();
    for (auto& worker : workers) worker->thread.join();
  }

  Connection& Add(Connection::Role role, Publisher* publisher, std::string target,
                  uint16_t port = 0) {
    // Connections are dealt out in turn: with 4 workers, connection 6 goes to worker 2.
    Worker& worker = *workers[connections.size() % workers.size()];
    connections.push_back(std::make_unique<Connection>(worker, role, publisher, std::move(target),
                                                       options.settings, counters, recording,
                                                       shuttingDown, port));
    // The reference stays valid as more connections are added, since the vector holds pointers.
    // Nothing is connected yet; that takes a call of Connect with this connection's index in the
    // range.
    return *connections.back();
  }

  // Connects connections [from, to), a bounded number at a time. Returns the
  // wall time until the last one is ready or failed.
  double Connect(size_t from, size_t to, bool& timedOut) {
    timedOut = false;
    uint64_t start = NowNs();
    uint64_t deadline = start + static_cast<uint64_t>(options.connectTimeoutSeconds * 1e9);
    // ready and failed count over the whole run, so the sum so far is taken off. After 100
    // subscribers, a call for 10 publishers waits for 10 more results instead of finding 100 and
    // ending at once.
    uint64_t doneBefore = counters.ready + counters.failed;
    size_t next = from;
    for (;;) {
      while (next < to && counters.inFlight < options.connectConcurrency) {
        Connection* c = connections[next++].get();
        // Raised here and not in the posted handler: the loop would otherwise see an unchanged
        // count and post the whole range before the first handler had run.
        ++counters.inFlight;
        asio::post(c->worker().io, [c] { c->Start(); });
      }
      uint64_t done = counters.ready + counters.failed - doneBefore;
      if (next == to && done >= to - from) break;
      // The deadline ends the wait, not the attempts, which go on in the background. Callers
      // therefore ask ready() before they count or use a connection.
      if (NowNs() > deadline) {
        timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return static_cast<double>(NowNs() - start) / 1e9;
  }

  // The histograms have no lock and belong to the worker threads, so this is for after Stop().
  LatencyHistogram Latencies() const {
    LatencyHistogram all;
    for (auto& w : workers) all.Merge(w->latency);
    return all;
  }

  // A reference: the caller's options must outlive the run.
  const RunOptions& options;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // Declared after workers, so destroyed before them: a connection's io_context still exists when
  // the connection goes.
  std::vector<std::unique_ptr<Connection>> connections;
  ConnectCounters counters;
  // RunPubSub raises this after the warm-up and RunIdle just before its one broadcast; RunCatchUp
  // leaves it down.
  std::atomic<bool> recording{false};
  std::atomic<bool> shuttingDown{false};
  bool stopped = false;
};

// The fields are set on the connection's worker thread, the same one that then sends, so the start
// needs no lock. The publisher is captured by reference and must live until Run::Stop() has joined
// the threads.
void StartPublishing(Publisher& p, uint64_t startNs, bool fixedRate) {
  Connection* c = p.connection;
  asio::post(c->worker().io, [&p, c, startNs, fixedRate] {
    p.active = true;
    p.startNs = startNs;
    if (fixedRate) {
      c->RateTick();
    } else {
      c->Pump();
    }
  });
}

}  // namespace

std::string RunPubSub(const RunOptions& options) {
  // Subscribers connect before publishers, so that messages find their listeners in place. Rates
  // and CPU cover the time from the end of the warm-up to the stop snapshot, while sent, expected,
  // received and lost cover the whole run, warm-up and drain included.
  Run run(options);
  const int P = options.publishers, S = options.subscribersPerPublisher;
  std::vector<std::unique_ptr<Publisher>> publishers;
  for (int i = 0; i < P; ++i) {
    publishers.push_back(std::make_unique<Publisher>());
    publishers.back()->id = i;
    publishers.back()->type = "t" + std::to_string(i);
  }
  // The k-th subscriber listens to publisher k % P; in a cluster run every
  // other one is on the second server.
  for (int k = 0; k < P * S; ++k) {
    Publisher* p = publishers[static_cast<size_t>(k % P)].get();
    // With 50 publishers, k = 0 to 49 are their first subscribers (k / P is 0, first server) and
    // 50 to 99 their second ones (1, second server). Testing k % 2 instead would put all listeners
    // of one publisher on the same server.
    uint16_t port = options.secondPort != 0 && (k / P) % 2 == 1 ? options.secondPort : 0;
    run.Add(Connection::Role::kSubscriber, p, "/receive/" + p->type, port);
  }
  ProcessReading serverStart = ReadProcess(options.serverPid);
  bool subsTimedOut = false, pubsTimedOut = false;
  double subConnectSeconds = run.Connect(0, run.connections.size(), subsTimedOut);
  for (size_t k = 0; k < static_cast<size_t>(P * S); ++k) {
    // Subscriber k has the same index here as in the loop that added it. Just the connected ones
    // are counted: expected deliveries are a multiple of this number, so a failed connect does not
    // show up as lost messages.
    if (run.connections[k]->ready()) ++publishers[k % static_cast<size_t>(P)]->subscribers;
  }
  SleepMs(300);  // let the server finish registering
  for (auto& p : publishers)
    p->connection = &run.Add(Connection::Role::kPublisher, p.get(), "/send/" + p->type);
  double pubConnectSeconds =
      run.Connect(static_cast<size_t>(P * S), run.connections.size(), pubsTimedOut);
  uint64_t readySubscribers = 0;
  for (auto& p : publishers) {
    // options.window counts deliveries of all publishers together, windowMessages the messages of
    // one. A window of 1000 gives 10 messages for 1 x 100; for 50 x 10 the share is 2 and is
    // raised to 4. A window of 0 stays 0.
    uint64_t perPublisher = options.window / std::max<uint64_t>(1, static_cast<uint64_t>(P) * S);
    p->windowMessages = options.window ? std::max<uint64_t>(4, perPublisher) : 0;
    readySubscribers += p->subscribers;
  }
  std::fprintf(stderr,
               "loadgen: %s %s: %d x %d ready (%" PRIu64
               " subscribers) in %.2fs; publishing %.0fs\n",
               options.label.c_str(), options.scenario.c_str(), P, S, readySubscribers,
               subConnectSeconds, options.durationSeconds);

  auto sum = [&](auto field) {
    uint64_t total = 0;
    for (auto& p : publishers) total += field(*p);
    return total;
  };
  auto sent = [&] { return sum([](Publisher& p) { return p.sent.load(); }); };
  auto received = [&] { return sum([](Publisher& p) { return p.received.load(); }); };
  // Each message is due once per connected listener: 1000 messages to 100 listeners make 100,000
  // deliveries.
  auto expected = [&] { return sum([](Publisher& p) { return p.sent.load() * p.subscribers; }); };

  CpuSnapshot start = CpuSnapshot::Take(options.serverPid);
  for (auto& p : publishers) {
    // A publisher that failed to connect is left out and adds nothing to sent or expected. The
    // others share one start time.
    if (p->connection->ready())
      StartPublishing(*p, start.wallNs, options.settings.ratePerPublisher > 0);
  }
  const uint64_t warmEnd = start.wallNs + static_cast<uint64_t>(options.warmupSeconds * 1e9);
  const uint64_t end = start.wallNs + static_cast<uint64_t>(options.durationSeconds * 1e9);
  // Empty until the warm-up is over, which also makes the block below run just once.
  std::optional<CpuSnapshot> warm;
  ProcessReading secondAtWarm;
  std::vector<ProcessReading> redisAtWarm(options.redisPids.size());
  uint64_t sentAtWarm = 0, receivedAtWarm = 0;
  std::vector<uint64_t> lastResolved(publishers.size(), 0),
      lastChange(publishers.size(), start.wallNs);
  for (;;) {
    uint64_t now = NowNs();
    if (!warm && now >= warmEnd) {
      // The counters are read right after the CPU readings so that rates and CPU shares describe
      // nearly the same stretch of time. Recording goes up last, which keeps the warm-up's
      // latencies out.
      warm = CpuSnapshot::Take(options.serverPid);
      secondAtWarm = ReadProcess(options.secondServerPid);
      for (size_t i = 0; i < options.redisPids.size(); ++i) {
        redisAtWarm[i] = ReadProcess(options.redisPids[i]);
      }
      sentAtWarm = sent();
      receivedAtWarm = received();
      run.recording = true;
    }
    // Tested after the warm-up block, so a warm-up exactly as long as the run still gets its
    // snapshot.
    if (now >= end) break;
    // A window shut for a second without progress (a subscriber gone) lets
    // one more batch out, so no run can hang.
    for (size_t i = 0; i < publishers.size(); ++i) {
      Publisher& p = *publishers[i];
      uint64_t resolved = p.resolved.load();
      if (resolved != lastResolved[i]) {
        lastResolved[i] = resolved;
        // While the resolved count moves, the publisher's one-second clock starts again. It also
        // restarts after a forced batch, so a stuck publisher gets at most about one extra batch
        // per second.
        lastChange[i] = now;
      } else if (p.waiting && now - lastChange[i] > 1000000000ull && p.waiting.exchange(false)) {
        ++p.stalls;
        lastChange[i] = now;
        Publisher* pp = &p;
        // Posted, because sending belongs to the connection's thread; forceOnce is set there just
        // ahead of the Pump() it is meant for.
        asio::post(p.connection->worker().io, [pp] {
          pp->forceOnce = true;
          pp->connection->Pump();
        });
      }
    }
    SleepMs(5);
  }
  // A warm-up longer than the run never took its snapshot. The rates then cover the whole run from
  // counts of 0, and the latency figures are empty, as recording was never raised.
  if (!warm) warm = start;
  // Taken while the publishers are still sending, so the measured window holds no part of the
  // slowdown and drain that follow.
  CpuSnapshot stop = CpuSnapshot::Take(options.serverPid);
  ProcessReading secondAtStop = ReadProcess(options.secondServerPid);
  std::vector<ProcessReading> redisAtStop;
  for (int pid : options.redisPids) redisAtStop.push_back(ReadProcess(pid));
  uint64_t sentAtEnd = sent(), receivedAtEnd = received();
  for (auto& p : publishers) {
    Publisher* pp = p.get();
    if (pp->connection->ready())
      asio::post(pp->connection->worker().io, [pp] { pp->active = false; });
  }
  // Gives the posted handlers time to run. The drain does not rely on it: expected() is worked out
  // anew on each pass and takes in messages sent late.
  SleepMs(20);
  uint64_t drainStart = NowNs(), lastProgress = drainStart, lastReceived = received();
  for (;;) {
    uint64_t now = NowNs(), got = received();
    // The drain ends in one of three ways: everything due has arrived, nothing has arrived for
    // drainIdleSeconds, or drainSeconds are over. The last one bounds a server that keeps
    // delivering slowly.
    if (got >= expected()) break;
    if (got != lastReceived) {
      lastReceived = got;
      lastProgress = now;
    }
    if (now - lastProgress > static_cast<uint64_t>(options.drainIdleSeconds * 1e9)) break;
    if (now - drainStart > static_cast<uint64_t>(options.drainSeconds * 1e9)) break;
    SleepMs(5);
  }
  // With lost messages this includes the idle wait that ended the drain.
  double drainSeconds = static_cast<double>(NowNs() - drainStart) / 1e9;
  run.recording = false;
  // Read before Stop(), while the connections are still open, so the end memory is that of a
  // server with its clients.
  ProcessReading serverEnd = ReadProcess(options.serverPid);
  uint64_t sentTotal = sent(), receivedTotal = received(), expectedTotal = expected();
  uint64_t stalls = sum([](Publisher& p) { return p.stalls.load(); });
  // Has to come before the workers' figures are read below.
  run.Stop();

  LatencyHistogram latency = run.Latencies();
  uint64_t gaps = 0, dups = 0, foreign = 0, bytesIn = 0, compressedIn = 0, badInflates = 0;
  for (auto& w : run.workers) {
    gaps += w->gaps;
    dups += w->dups;
    foreign += w->foreign;
    bytesIn += w->bytesIn;
    compressedIn += w->compressedIn;
    badInflates += w->badInflates;
  }
  double measured = static_cast<double>(stop.wallNs - warm->wallNs) / 1e9;
  CpuShares shares = SharesBetween(*warm, stop);
  Json json;
  json.Str("broker", options.label);
  json.Str("scenario", options.scenario);
  json.Str("tool", "quivane-bench");
  json.Num("deliveries_per_s", measured > 0 ? (receivedAtEnd - receivedAtWarm) / measured : 0, 0);
  json.Num("pub_msgs_per_s", measured > 0 ? (sentAtEnd - sentAtWarm) / measured : 0, 0);
  json.Int("sent", sentTotal);
  json.Int("expected", expectedTotal);
  json.Int("received", receivedTotal);
  // The subtraction is unsigned. If 1003 arrived where 1000 were due, it would wrap; with the min
  // it gives 0.
  json.Int("lost", expectedTotal - std::min(expectedTotal, receivedTotal));
  json.Int("gaps", gaps);
  json.Int("dups", dups);
  json.Int("foreign", foreign);
  json.Num("lat_p50_us", latency.Quantile(0.50) / 1e3);
  json.Num("lat_p99_us", latency.Quantile(0.99) / 1e3);
  json.Num("lat_max_us", latency.max() / 1e3);
  json.Num("lat_mean_us", latency.mean() / 1e3);
  CpuFields(json, shares);
  // The server's CPU time per delivery over the measured window: the figure
  // that compares plain, TLS and compressed runs whatever their rates.
  uint64_t measuredDeliveries = receivedAtEnd - receivedAtWarm;
  // Half a core (50 %) for 10 s is 5 s of CPU time; over 1,000,000 deliveries that is 5 us each.
  // The 0 stands in when there were no deliveries or no server reading.
  json.Num("broker_cpu_us_per_delivery",
           measuredDeliveries && shares.serverPct >= 0
               ? shares.serverPct / 100.0 * measured * 1e6 / measuredDeliveries
               : 0,
           3);
  json.Bool("tls", options.settings.tls != nullptr);
  json.Bool("compression", options.settings.compression);
  json.Bool("json_payload", !options.settings.filler.empty());
  // All bytes in (handshakes too) over all deliveries: frames as sent.
  json.Num("sub_bytes_per_delivery",
           receivedTotal ? static_cast<double>(bytesIn) / receivedTotal : 0, 1);
  json.Int("compressed_deliveries", compressedIn);
  json.Int("bad_inflates", badInflates);
  if (options.secondPort != 0) {
    // Both also count in other_cpu_pct.
    auto pct = [&](const ProcessReading& a, const ProcessReading& b) {
      // -1 marks a process that could not be read at one of the two ends, to keep it apart from
      // one that used no CPU.
      return a.ok && b.ok && measured > 0 ? 100.0 * (b.cpuSeconds - a.cpuSeconds) / measured : -1.0;
    };
    json.Int("servers", 2);
    json.Num("broker2_cpu_pct", pct(secondAtWarm, secondAtStop));
    // Per shard, and per message published in the window: the cost a shard
    // is sized by. redis_cpu_pct stays the sum, as with one Redis.
    const uint64_t published = sentAtEnd - sentAtWarm;
    double redisPct = 0;
    std::string shardPct = "[", shardUs = "[";
    for (size_t i = 0; i < redisAtStop.size(); ++i) {
      const double each = pct(redisAtWarm[i], redisAtStop[i]);
      // An unreadable shard shows as -1 in the list but adds 0 to the sum, so it does not lower
      // the others' total.
      redisPct += std::max(0.0, each);
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%s%.1f", i ? "," : "", each);
      shardPct += buffer;
      // A shard at 20 % for 10 s used 2 s; with 400,000 messages published that is 5.00 us each.
      std::snprintf(buffer, sizeof buffer, "%s%.2f", i ? "," : "",
                    published && each >= 0 ? each / 100.0 * measured * 1e6 / published : -1.0);
      shardUs += buffer;
    }
    // -1 means that no Redis process was named, where 0 would read as an idle one.
    json.Num("redis_cpu_pct", redisAtStop.empty() ? -1.0 : redisPct);
    json.Int("redis_shards", redisAtStop.size());
    json.Raw("redis_shard_cpu_pct", shardPct + "]");
    json.Raw("redis_shard_cpu_us_per_msg", shardUs + "]");
  }
  // The share is in % of one core, so the limit grows with the threads: 180 % for two. Above it
  // the tool itself may have held the rates down.
  json.Bool("client_saturated", shares.clientPct >= 90.0 * run.workers.size());
  json.Int("threads", run.workers.size());
  json.Int("window", options.window);
  json.Num("rate_per_pub", options.settings.ratePerPublisher, 0);
  json.Int("payload", options.settings.payload);
  json.Num("measured_s", measured, 2);
  json.Num("sub_connect_s", subConnectSeconds, 3);
  json.Num("pub_connect_s", pubConnectSeconds, 3);
  json.Int("connect_failed", run.counters.failed);
  json.Bool("connect_timeout", subsTimedOut || pubsTimedOut);
  json.Int("sub_disconnects", run.counters.disconnects);
  json.Int("window_stalls", stalls);
  json.Num("drain_s", drainSeconds, 2);
  json.Int("broker_rss_kb_start", static_cast<uint64_t>(serverStart.rssKb));
  json.Int("broker_rss_kb_end", static_cast<uint64_t>(serverEnd.rssKb));
  json.Int("broker_rss_kb_peak", static_cast<uint64_t>(serverEnd.peakRssKb));
  json.Int("broker_threads", static_cast<uint64_t>(serverEnd.threads));
  return json.Done();
}

std::string RunIdle(const RunOptions& options) {
  // The phases are connect, 2 s to settle, hold, one broadcast, then close. The number of idle
  // connections arrives in subscribersPerPublisher, for idle publishers as well.
  Run run(options);
  const int count = options.subscribersPerPublisher;
  Publisher broadcast;
  broadcast.type = "idle";
  // Idle publishers share one publisher record that never starts sending.
  Publisher silent;
  silent.type = "idle";
  for (int i = 0; i < count; ++i) {
    if (options.idlePublishers) {
      run.Add(Connection::Role::kPublisher, &silent, "/send/idle");
    } else {
      run.Add(Connection::Role::kSubscriber, &broadcast, "/receive/idle");
    }
  }
  ProcessReading before = ReadProcess(options.serverPid);
  CpuSnapshot connectStart = CpuSnapshot::Take(options.serverPid);
  bool timedOut = false;
  double connectSeconds = run.Connect(0, run.connections.size(), timedOut);
  CpuSnapshot connectEnd = CpuSnapshot::Take(options.serverPid);
  // Copied now because the broadcasting publisher, connected later, adds to the same counter.
  uint64_t connected = run.counters.ready;
  std::fprintf(stderr, "loadgen: %s %s: %" PRIu64 "/%d connected in %.2fs; holding %.0fs\n",
               options.label.c_str(), options.scenario.c_str(), connected, count, connectSeconds,
               options.holdSeconds);
  // Lets the work of connecting die down before the memory is read and the hold's CPU window
  // opens.
  SleepMs(2000);
  ProcessReading after = ReadProcess(options.serverPid);
  CpuSnapshot holdStart = CpuSnapshot::Take(options.serverPid);
  SleepMs(static_cast<int>(options.holdSeconds * 1000));
  CpuSnapshot holdEnd = CpuSnapshot::Take(options.serverPid);
  ProcessReading afterHold = ReadProcess(options.serverPid);
  // With idle publishers there are no listeners, so the count stays 0: the wait for the broadcast
  // ends at once and nothing is reported as lost.
  if (!options.idlePublishers) {
    for (auto& c : run.connections) {
      if (c->ready()) ++broadcast.subscribers;
    }
  }

  // One message to every idle subscriber.
  broadcast.maxMessages = 1;
  broadcast.connection = &run.Add(Connection::Role::kPublisher, &broadcast, "/send/idle");
  bool publisherTimedOut = false;
  // The range is just the connection added last.
  run.Connect(run.connections.size() - 1, run.connections.size(), publisherTimedOut);
  run.recording = true;
  uint64_t sendNs = NowNs();
  if (broadcast.connection->ready()) StartPublishing(broadcast, sendNs, false);
  uint64_t lastNs = sendNs;
  // Ends when all have the message, after 15 s, or when the publisher's connection is gone. lastNs
  // moves on when a pass sees new deliveries, so broadcast_max_ms leaves out the wait for missing
  // ones and is about as fine as the 1 ms poll.
  while (broadcast.connection->ready() && broadcast.received < broadcast.subscribers &&
         NowNs() - sendNs < 15000000000ull) {
    uint64_t receivedBefore = broadcast.received;
    SleepMs(1);
    if (broadcast.received != receivedBefore) lastNs = NowNs();
  }
  run.recording = false;
  uint64_t broadcastReceived = broadcast.received;
  run.Stop();
  // What the server gives back once they are gone.
  ProcessReading afterClose;
  // Without --close-wait no reading is taken, and the fields for it are left out of the result.
  if (options.closeWaitSeconds > 0) {
    SleepMs(static_cast<int>(options.closeWaitSeconds * 1000));
    afterClose = ReadProcess(options.serverPid);
  }
  LatencyHistogram latency = run.Latencies();
  LatencyHistogram connectTimes;
  for (auto& w : run.workers) connectTimes.Merge(w->connectTime);

  Json json;
  json.Str("broker", options.label);
  json.Str("scenario", options.scenario);
  json.Str("tool", "quivane-bench");
  json.Int("connected", connected);
  json.Int("connect_failed", run.counters.failed);
  json.Bool("connect_timeout", timedOut);
  json.Num("connect_s", connectSeconds, 3);
  json.Num("conns_per_s", connectSeconds > 0 ? connected / connectSeconds : 0, 0);
  json.Num("connect_p50_ms", connectTimes.Quantile(0.5) / 1e6, 2);
  json.Num("connect_p99_ms", connectTimes.Quantile(0.99) / 1e6, 2);
  json.Num("connect_max_ms", connectTimes.max() / 1e6, 2);
  json.Int("broker_rss_kb_before", static_cast<uint64_t>(before.rssKb));
  json.Int("broker_rss_kb_after", static_cast<uint64_t>(after.rssKb));
  json.Int("broker_rss_kb_after_hold", static_cast<uint64_t>(afterHold.rssKb));
  // A growth of 100,000 kB over 10,000 connections is 10.00 kB each. The difference is between
  // signed values, so a server that shrank gives a negative figure.
  json.Num("rss_kb_per_conn",
           connected ? static_cast<double>(after.rssKb - before.rssKb) / connected : 0, 2);
  if (options.closeWaitSeconds > 0) {
    json.Int("broker_rss_kb_after_close", static_cast<uint64_t>(afterClose.rssKb));
    json.Num("rss_kb_above_start_after_close", static_cast<double>(afterClose.rssKb - before.rssKb),
             0);
  }
  CpuFields(json, SharesBetween(connectStart, connectEnd), "connect_");
  CpuFields(json, SharesBetween(holdStart, holdEnd), "hold_");
  json.Int("broker_threads", static_cast<uint64_t>(afterHold.threads));
  json.Int("broadcast_received", broadcastReceived);
  json.Int("broadcast_lost",
           broadcast.subscribers - std::min(broadcast.subscribers, broadcastReceived));
  json.Num("broadcast_p50_ms", latency.Quantile(0.5) / 1e6, 2);
  json.Num("broadcast_max_ms", static_cast<double>(lastNs - sendNs) / 1e6, 2);
  return json.Done();
}

std::string RunCatchUp(const RunOptions& options) {
  // A first subscriber learns its position and leaves, the messages are published with no one
  // listening, then a subscriber comes back asking for what came after that position. The catch-up
  // time covers that last step, its connect included.
  Run run(options);
  const uint64_t count = options.catchUpMessages;
  Publisher publisher;
  publisher.type = "catchup";
  publisher.maxMessages = count;
  publisher.windowMessages = 0;  // nobody listens while it publishes
  const std::string target = "/receive/" + publisher.type;
  bool timedOut = false;
  auto waitFor = [](auto done, double seconds) {
    const uint64_t deadline = NowNs() + static_cast<uint64_t>(seconds * 1e9);
    // The condition is tested before the deadline, so one that already holds succeeds even with no
    // time left.
    while (!done()) {
      if (NowNs() > deadline) return false;
      SleepMs(5);
    }
    return true;
  };
  // A resuming subscriber that learns where it stands (the start notice).
  // It counts for a publisher of its own: a live message that reaches it
  // is foreign, not a delivery of the catch-up.
  Publisher probes;
  probes.id = 1;
  auto startPosition = [&]() -> std::string {
    Connection& probe = run.Add(Connection::Role::kSubscriber, &probes, target);
    // Set before Connect posts the start, so the worker thread sees it from the first frame on.
    probe.keepPosition = true;
    run.Connect(run.connections.size() - 1, run.connections.size(), timedOut);
    // An empty string stands for failure: not connected, or no frame within 10 s. Both callers
    // test for it, one by giving up and one by trying again.
    if (!probe.ready() || !waitFor([&] { return probe.frames.load() >= 1; }, 10)) return "";
    // Copied out before the close is posted. The probe object itself stays in run.connections
    // until the run ends, so the posted reference remains valid.
    std::string position = probe.position;
    asio::post(probe.worker().io, [&probe] { probe.Close(); });
    return position;
  };
  auto fail = [&](const char* what) {
    // The threads must be joined before the function returns: publisher and probes were declared
    // after run, so they are destroyed before it, while a worker could still be using them.
    run.Stop();
    Json json;
    json.Str("broker", options.label);
    json.Str("scenario", options.scenario);
    json.Str("error", what);
    return json.Done();
  };

  const std::string away = startPosition();
  if (away.empty()) return fail("the first subscriber got no start notice");
  SleepMs(100);  // gone before the publishing starts
  publisher.connection =
      &run.Add(Connection::Role::kPublisher, &publisher, "/send/" + publisher.type);
  run.Connect(run.connections.size() - 1, run.connections.size(), timedOut);
  if (!publisher.connection->ready()) return fail("the publisher could not connect");
  CpuSnapshot publishStart = CpuSnapshot::Take(options.serverPid);
  StartPublishing(publisher, publishStart.wallNs, false);
  // This shows that the client has sent the messages, not that the server has taken them, which is
  // why the position is checked next.
  if (!waitFor([&] { return publisher.sent.load() >= count; }, 120))
    return fail("publishing stalled");
  // Taken by the server once a new subscriber starts after the last one
  // ("<epoch>:<n>:<count>").
  bool taken = false;
  for (int attempt = 0; attempt < 600 && !taken; ++attempt) {
    std::string position = startPosition();
    // For a count of 100000, a position such as "7:3:100000" matches by the text after its last
    // colon. The length test asks for more than a colon and the number, so a bare "100000" without
    // the other parts does not pass.
    taken = position.size() > 1 + std::to_string(count).size() &&
            position.substr(position.rfind(':') + 1) == std::to_string(count);
    if (!taken) SleepMs(50);
  }
  if (!taken) return fail("the server did not take every message");
  CpuSnapshot publishEnd = CpuSnapshot::Take(options.serverPid);

  CpuSnapshot catchUpStart = CpuSnapshot::Take(options.serverPid);
  // This subscriber belongs to the real publisher, not to probes, so what it receives counts as
  // the catch-up.
  Connection& back = run.Add(Connection::Role::kSubscriber, &publisher, target + "?after=" + away);
  run.Connect(run.connections.size() - 1, run.connections.size(), timedOut);
  uint64_t lastReceived = 0, lastProgress = NowNs();
  while (back.ready() && publisher.received.load() < count &&
         NowNs() - lastProgress < 10'000'000'000ull) {
    // The limit is 10 s without a new message, not 10 s in all, so a long catch-up may go on as
    // long as it moves.
    if (publisher.received.load() != lastReceived) {
      lastReceived = publisher.received.load();
      lastProgress = NowNs();
    }
    SleepMs(1);
  }
  CpuSnapshot catchUpEnd = CpuSnapshot::Take(options.serverPid);
  const uint64_t received = publisher.received.load();
  run.Stop();
  // Read after Stop(), when the worker threads no longer write them.
  uint64_t gaps = 0, dups = 0;
  for (auto& w : run.workers) {
    gaps += w->gaps;
    dups += w->dups;
  }
  const double publishSeconds = static_cast<double>(publishEnd.wallNs - publishStart.wallNs) / 1e9;
  const double catchUpSeconds = static_cast<double>(catchUpEnd.wallNs - catchUpStart.wallNs) / 1e9;
  const CpuShares catchUpShares = SharesBetween(catchUpStart, catchUpEnd);
  Json json;
  json.Str("broker", options.label);
  json.Str("scenario", options.scenario);
  json.Str("tool", "quivane-bench");
  json.Int("messages", count);
  json.Int("received", received);
  json.Int("lost", count - std::min(count, received));
  json.Int("gaps", gaps);
  json.Int("dups", dups);
  json.Num("publish_s", publishSeconds, 3);
  json.Num("catchup_s", catchUpSeconds, 3);
  json.Num("catchup_msgs_per_s",
           catchUpSeconds > 0 ? static_cast<double>(received) / catchUpSeconds : 0, 0);
  CpuFields(json, catchUpShares);
  json.Num("broker_cpu_us_per_msg",
           received > 0 ? catchUpShares.serverPct / 100.0 * catchUpSeconds * 1e6 /
                              static_cast<double>(received)
                        : 0,
           2);
  json.Int("payload", options.settings.payload);
  return json.Done();
}

namespace {

// A blocking TCP connection to the server on loopback; -1 on failure.
int ConnectBlocking(const Settings& settings) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings.port);
  ::inet_pton(AF_INET, settings.host.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Switches off the delay that gathers small writes, so a short request or frame leaves at once
  // instead of waiting for an acknowledgement.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The caller owns the descriptor: RunSilent closes its own in a loop, TlsClient in its
  // destructor.
  return fd;
}

// A client TLS connection over a blocking socket: its handshake (offering
// `resume`), then bytes written and read through it.
struct TlsClient {
  int fd = -1;
  SSL* ssl = nullptr;
  // Copes with an Open() that stopped halfway, as each part is released just if it was made. The
  // descriptor is closed separately because SSL_set_fd does not hand it over to the SSL object.
  ~TlsClient() {
    if (ssl) {
      // Ended as a browser ends it: the session stays resumable.
      SSL_set_quiet_shutdown(ssl, 1);
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }
  bool Open(const Settings& settings, SSL_SESSION* resume) {
    // For one use per object: a second Open() would overwrite the descriptor and the SSL object
    // without releasing them. On failure nothing is undone here; the destructor does that.
    fd = ConnectBlocking(settings);
    if (fd < 0) return false;
    ssl = SSL_new(settings.tls->native_handle());
    if (!ssl || SSL_set_fd(ssl, fd) != 1) return false;
    // Must come before SSL_connect, which makes the offer. The SSL object takes a reference of its
    // own, so many clients can offer the same session.
    if (resume) SSL_set_session(ssl, resume);
    return SSL_connect(ssl) == 1;
  }
  bool Write(const std::string& bytes) {
    size_t written = 0;
    return SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
  }
  // Reads until `end` has arrived (an HTTP answer's blank line).
  bool ReadUntil(const std::string& end) {
    std::string got;
    char chunk[4096];
    // The whole text so far is searched, since the end mark may be split between two reads. Bytes
    // that arrive after the mark in the same read are dropped with the buffer.
    while (got.find(end) == std::string::npos) {
      size_t n = 0;
      if (SSL_read_ex(ssl, chunk, sizeof chunk, &n) != 1) return false;
      got.append(chunk, n);
    }
    return true;
  }
};

// One request on the connection, answered 404: the server's session ticket
// comes before the answer, so the client has it after this.
bool AskOnce(TlsClient& client) {
  return client.Write("GET /handshake HTTP/1.1\r\nHost: bench\r\n\r\n") &&
         client.ReadUntil("\r\n\r\n");
}

std::string UpgradeRequest(const std::string& target) {
  // The key can be a constant because the callers wait for the blank line and don't compare the
  // server's accept value.
  return "GET " + target +
         " HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A masked text frame (the mask is zero: the payload goes as it is).
std::string MaskedText(const std::string& payload) {
  std::string frame;
  // The final-fragment bit and the opcode for text.
  frame += static_cast<char>(0x81);
  // The high bit says a mask follows. For 50 bytes this is 0xB2, and the frame is 2 + 4 + 50 = 56
  // bytes long. From 126 on the length would need extra bytes, which are not written here.
  frame += static_cast<char>(0x80 | payload.size());  // payloads under 126 bytes
  frame.append(4, '\0');
  return frame + payload;
}

}  // namespace

std::string RunSilent(const RunOptions& options) {
  const int count = options.subscribersPerPublisher;
  ProcessReading before = ReadProcess(options.serverPid);
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  const uint64_t start = NowNs();
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectBlocking(options.settings);
    // The first failure, such as reaching the descriptor limit, ends the connecting but not the
    // run: the figures are worked out from the sockets that did open.
    if (fd < 0) break;
    fds.push_back(fd);
  }
  const double connectSeconds = static_cast<double>(NowNs() - start) / 1e9;
  // Well within the server's time limit for a first request (15 s).
  SleepMs(2000);
  // Read while the sockets are open; they are closed just after it.
  ProcessReading after = ReadProcess(options.serverPid);
  for (int fd : fds) ::close(fd);
  ProcessReading afterClose;
  if (options.closeWaitSeconds > 0) {
    SleepMs(static_cast<int>(options.closeWaitSeconds * 1000));
    afterClose = ReadProcess(options.serverPid);
  }
  Json json;
  json.Str("broker", options.label);
  json.Str("scenario", options.scenario);
  json.Str("tool", "quivane-bench");
  json.Int("connected", fds.size());
  json.Num("connect_s", connectSeconds, 3);
  json.Int("broker_rss_kb_before", static_cast<uint64_t>(before.rssKb));
  json.Int("broker_rss_kb_after", static_cast<uint64_t>(after.rssKb));
  json.Num("rss_kb_per_conn",
           fds.empty() ? 0 : static_cast<double>(after.rssKb - before.rssKb) / fds.size(), 2);
  if (options.closeWaitSeconds > 0) {
    json.Num("close_wait_s", options.closeWaitSeconds, 0);
    json.Int("broker_rss_kb_after_close", static_cast<uint64_t>(afterClose.rssKb));
    json.Num("rss_kb_above_start_after_close", static_cast<double>(afterClose.rssKb - before.rssKb),
             0);
  }
  return json.Done();
}

std::string RunHandshakes(const RunOptions& options, bool resumed) {
  if (!options.settings.tls) return "{\"error\":\"handshakes need --tls 1\"}";
  SSL_SESSION* session = nullptr;
  {
    // In a block of its own so that this connection is closed before the measured time starts.
    TlsClient first;
    if (!first.Open(options.settings, nullptr) || !AskOnce(first)) {
      return "{\"error\":\"the first handshake failed\"}";
    }
    // The call adds a reference, so the session outlives the connection it came from. It is taken
    // after AskOnce, when the ticket has arrived; it is freed once the client threads have ended.
    session = SSL_get1_session(first.ssl);
  }
  const uint64_t total = options.count;
  const int threads = std::max(1, options.threads);
  std::atomic<uint64_t> next{0}, done{0}, failed{0}, reused{0};
  CpuSnapshot from = CpuSnapshot::Take(options.serverPid);
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      // Threads draw numbers until these run out, so a fast one does more handshakes. For a total
      // of 5, the numbers 0 to 4 each start one, and a thread that draws 5 or more ends.
      while (next.fetch_add(1) < total) {
        // Made inside the loop, so the connection is closed before the next one opens and a thread
        // holds one at a time.
        TlsClient client;
        if (!client.Open(options.settings, resumed ? session : nullptr) || !AskOnce(client)) {
          ++failed;
          // OpenSSL keeps errors in a queue per thread. One left behind could make a later call on
          // another connection look failed.
          ERR_clear_error();
          continue;
        }
        ++done;
        // Counted apart from done because offering a session does not bind the server: it may
        // decline and carry out a full handshake.
        if (SSL_session_reused(client.ssl) == 1) ++reused;
      }
    });
  }
  // Comes before the closing snapshot and before the session is freed, as the threads use it until
  // they end.
  for (auto& client : clients) client.join();
  CpuSnapshot to = CpuSnapshot::Take(options.serverPid);
  SSL_SESSION_free(session);
  const double seconds = static_cast<double>(to.wallNs - from.wallNs) / 1e9;
  const double serverSeconds = to.server.cpuSeconds - from.server.cpuSeconds;
  Json json;
  json.Str("broker", options.label);
  json.Str("scenario", options.scenario);
  json.Str("tool", "quivane-bench");
  json.Bool("resumed", resumed);
  json.Int("handshakes", done);
  json.Int("failed", failed);
  json.Int("reused", reused);
  json.Int("client_threads", static_cast<uint64_t>(threads));
  json.Num("seconds", seconds, 2);
  json.Num("handshakes_per_s", seconds > 0 ? done / seconds : 0, 0);
  // The request and its answer are part of the cost. 10 s of server CPU over 20,000 handshakes are
  // 500 us each.
  json.Num("broker_cpu_us_per_handshake", done ? serverSeconds * 1e6 / done : 0, 1);
  json.Num("handshakes_per_server_cpu_s", serverSeconds > 0 ? done / serverSeconds : 0, 0);
  CpuFields(json, SharesBetween(from, to));
  return json.Done();
}

std::string RunRecords(const RunOptions& options) {
  if (!options.settings.tls) return "{\"error\":\"records need --tls 1\"}";
  // Both are closed by their destructors, on the early returns as well.
  TlsClient subscriber, publisher;
  if (!subscriber.Open(options.settings, nullptr) ||
      !subscriber.Write(UpgradeRequest("/receive/records")) || !subscriber.ReadUntil("\r\n\r\n")) {
    return "{\"error\":\"the subscriber did not connect\"}";
  }
  if (!publisher.Open(options.settings, nullptr) ||
      !publisher.Write(UpgradeRequest("/send/records")) || !publisher.ReadUntil("\r\n\r\n")) {
    return "{\"error\":\"the publisher did not connect\"}";
  }
  SleepMs(300);  // let the server finish registering
  // The server sends it on unmasked, as 2 + 50 bytes, so 2000 messages amount to the 104,000 bytes
  // waited for below.
  const std::string frame = MaskedText(std::string(50, 'm'));
  const uint64_t messages = options.count;
  const uint64_t start = NowNs();
  // One record per message, as browsers and client libraries send them.
  for (uint64_t i = 0; i < messages; ++i) {
    if (!publisher.Write(frame)) return "{\"error\":\"the publisher's write failed\"}";
  }
  // The subscriber's records, straight from its socket: each carries its
  // length less 17 bytes (the inner type and the AEAD tag) of frames.
  const size_t wanted = messages * (2 + 50);
  size_t carried = 0, records = 0;
  auto readExactly = [&](size_t n, std::string& into) {
    into.resize(n);
    size_t got = 0;
    // recv may return less than asked for, so it is repeated until n bytes are there. A closed
    // connection or an error gives false; n = 0 succeeds without a call.
    while (got < n) {
      const ssize_t r = ::recv(subscriber.fd, into.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  std::string header, body;
  while (carried < wanted) {
    if (!readExactly(5, header)) break;
    // The length is in bytes 3 and 4, high byte first: 0x01 0x11 is 273, which carries 273 - 17 =
    // 256 bytes of frames.
    const size_t length = (static_cast<uint8_t>(header[3]) << 8) | static_cast<uint8_t>(header[4]);
    if (!readExactly(length, body)) break;
    // 23 is application data. The test comes after the body was read, so a skipped record still
    // leaves the stream at the start of the next one. A length under 17 would make the subtraction
    // below wrap.
    if (header[0] != 23 || length < 17) continue;
    ++records;
    carried += length - 17;
  }
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  Json json;
  json.Str("broker", options.label);
  json.Str("scenario", options.scenario);
  json.Str("tool", "quivane-bench");
  json.Int("messages", messages);
  // False when the connection ended before all the frames had come; the counts then cover what did
  // arrive.
  json.Bool("complete", carried >= wanted);
  json.Int("records", records);
  // 2000 messages in 50 records are 40.0 per record: the higher the figure, the more the server
  // gathered into one record.
  json.Num("messages_per_record", records ? static_cast<double>(messages) / records : 0, 1);
  json.Num("seconds", seconds, 3);
  return json.Done();
}

}  // namespace quivane::bench
