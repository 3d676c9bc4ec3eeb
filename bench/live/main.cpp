// quivane_loadgen: the load tool for the live server. Connects publishers and
// subscribers to a server on loopback, runs one bounded scenario and prints
// one JSON line on stdout (progress on stderr). See bench/README.md.
//
//   quivane_loadgen --port P --scenario fanout100 [--server-pid PID] [options]
//   quivane_loadgen --print-free-port
//   quivane_loadgen --port P --wait-port SECONDS
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "machine_stats.h"
#include "scenarios.h"

namespace {

using quivane::bench::RunOptions;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Turns the command line into one RunOptions, runs the scenario it names and prints the JSON text
// that comes back. main fills the options flag by flag, then ParseScenario derives the counts and
// the rate from the scenario's name; the payload, its filler and the TLS context are settled after
// that, and the same name picks the Run function. Bad usage ends the process with status 2. Two
// helper modes, printing a free port and waiting for a port, return before the name is parsed.
void Usage() {
  std::fprintf(
      stderr,
      "usage: quivane_loadgen --port P --scenario NAME [options]\n"
      "  NAME: fanoutN[@R] (1 publisher, N subscribers), manyPxS[@R] (P publishers x S\n"
      "        subscribers, default 50x10), idleC (C idle subscribers, default 10000),\n"
      "        idlepubC (C idle publishers, default 10000), silentC (C TCP connections\n"
      "        that send nothing, default 15000), handshakesN / resumedN (N full or\n"
      "        resumed TLS handshakes, default 20000; --threads clients), recordsN (the\n"
      "        TLS records N one-by-one messages take to a subscriber, default 2000);\n"
      "        @R: R messages/s per publisher instead of as fast as the window allows\n"
      "  --server-pid PID   the server's process, for its CPU and memory\n"
      "  --port2 P          cluster: every other subscriber on this second server\n"
      "  --server2-pid PID  --redis-pid PID[,PID...]   cluster: their CPU (one\n"
      "                     redis-server per shard)\n"
      "  --label TEXT       the server's name in the result (default quivane)\n"
      "  --duration S (10)  --warmup S (1)  --hold S (5)  --window N (1000)\n"
      "  --close-wait S     idle, silent: the server's RSS again S seconds after all close\n"
      "  --payload BYTES (64)  --batch N (32)  --threads N (1)\n"
      "  --resume 1         subscribers ask for the resume subprotocol (envelopes)\n"
      "  --tls 1            wss://: TLS to the server, trusting --cafile FILE, or\n"
      "                     --insecure 1 (no certificate check, a throwaway one)\n"
      "  --compression 1    offer permessage-deflate (no context takeover)\n"
      "  --json 1           the payload after its head is JSON-like text, not 'x's\n"
      "  --sources N (1)    connect from 127.0.0.1 .. 127.0.0.N in turn: each source\n"
      "                     address has its own ~28,000 ephemeral ports (100,000\n"
      "                     connections need 4; raise ulimit -n on both sides too)\n"
      "  --print-free-port  --wait-port S\n");
  // Callers count on this not returning: without the exit, main would go on to read argv past the
  // last flag.
  std::exit(2);
}

// Fills the publisher and subscriber counts and the rate from the name.
bool ParseScenario(const std::string& name, RunOptions& options) {
  std::string scenario = name;
  // "fanout100@50" gives a rate of 50 and leaves "fanout100" for the tests below. Just this copy
  // is cut; options.scenario keeps the suffix, so the result shows the name as it was typed.
  if (size_t at = scenario.find('@'); at != std::string::npos) {
    options.settings.ratePerPublisher = std::atof(scenario.c_str() + at + 1);
    scenario.resize(at);
  }
  if (scenario.rfind("fanout", 0) == 0) {
    options.publishers = 1;
    // The number starts after the 6 letters of the prefix. A bare "fanout" means one subscriber;
    // text that is no number makes atoi return 0, and the name is refused.
    options.subscribersPerPublisher = scenario.size() > 6 ? std::atoi(scenario.c_str() + 6) : 1;
    return options.subscribersPerPublisher > 0;
  }
  if (scenario.rfind("many", 0) == 0) {
    options.publishers = 50;
    options.subscribersPerPublisher = 10;
    // "many20x5" sets 20 and 5. "many20" converts one number instead of two and is refused, so it
    // can't run by accident with the default of 10 subscribers.
    if (scenario.size() > 4 && std::sscanf(scenario.c_str() + 4, "%dx%d", &options.publishers,
                                           &options.subscribersPerPublisher) != 2) {
      return false;
    }
    return options.publishers > 0 && options.subscribersPerPublisher > 0;
  }
  if (scenario.rfind("catchup", 0) == 0) {
    // A count above 0 is also how main recognises this scenario later. Resume is forced on because
    // RunCatchUp needs the start position that a resuming subscriber is told.
    options.catchUpMessages =
        scenario.size() > 7 ? std::strtoull(scenario.c_str() + 7, nullptr, 10) : 100000;
    options.settings.resume = true;
    return options.catchUpMessages > 0;
  }
  if (scenario.rfind("silent", 0) == 0) {
    options.subscribersPerPublisher = scenario.size() > 6 ? std::atoi(scenario.c_str() + 6) : 15000;
    return options.subscribersPerPublisher > 0;
  }
  for (const char* prefix : {"handshakes", "resumed", "records"}) {
    const size_t length = std::strlen(prefix);
    if (scenario.rfind(prefix, 0) == 0) {
      // "records500" gives 500. An explicit 0 is not replaced by the default but refused below.
      options.count = scenario.size() > length
                          ? std::strtoull(scenario.c_str() + length, nullptr, 10)
                          : (std::strcmp(prefix, "records") == 0 ? 2000 : 20000);
      return options.count > 0;
    }
  }
  // Has to come before "idle", which also matches this name: "idlepub500" would reach atoi as
  // "pub500", give 0 and be refused.
  if (scenario.rfind("idlepub", 0) == 0) {
    options.idlePublishers = true;
    options.subscribersPerPublisher = scenario.size() > 7 ? std::atoi(scenario.c_str() + 7) : 10000;
    return options.subscribersPerPublisher > 0;
  }
  if (scenario.rfind("idle", 0) == 0) {
    options.subscribersPerPublisher = scenario.size() > 4 ? std::atoi(scenario.c_str() + 4) : 10000;
    return options.subscribersPerPublisher > 0;
  }
  return false;
}

// Telemetry-like records with varied values: compresses about as real
// application JSON does, unlike a run of one letter. Fixed seed: every run
// sends the same bytes.
std::string JsonFiller(size_t size) {
  std::mt19937 random(26);
  std::string text = "[";
  static constexpr const char* kRooms[] = {"hall", "lab", "roof", "cellar", "office", "kitchen"};
  // Whole records are appended until the size is reached, then the resize cuts the last one, so
  // the length is exact but the text may end in the middle of a record. Size 0 gives an empty
  // string, which RunPubSub reports as json_payload false.
  for (int id = 1; text.size() < size; ++id) {
    char record[200];
    std::snprintf(record, sizeof record,
                  "{\"id\":%d,\"sensor\":\"%s-%u\",\"temp\":%.2f,\"humidity\":%.1f,"
                  "\"ok\":%s,\"ts\":%u%06u},",
                  id, kRooms[random() % 6], static_cast<unsigned>(random() % 100),
                  15.0 + (random() % 2000) / 100.0, 30.0 + (random() % 400) / 10.0,
                  random() % 10 ? "true" : "false",
                  1765800000u + static_cast<unsigned>(random() % 100000),
                  static_cast<unsigned>(random() % 1000000));
    text += record;
  }
  text.resize(size);
  return text;
}

// Binding to port 0 lets the kernel pick an unused port. The acceptor is closed on return, so the
// port is free again for a server, but nothing reserves it.
int PrintFreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("%u\n", acceptor.local_endpoint().port());
  return 0;
}

// Returns the exit status: 0 once a connect succeeds, 1 when the time is up. The deadline is
// looked at between tries, so a wait of 0 seconds gives 1 without trying, and each try uses a new
// socket.
int WaitPort(const RunOptions& options, double seconds) {
  uint64_t deadline = quivane::bench::NowNs() + static_cast<uint64_t>(seconds * 1e9);
  asio::io_context io;
  while (quivane::bench::NowNs() < deadline) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(
        tcp::endpoint(asio::ip::make_address(options.settings.host), options.settings.port), ec);
    if (!ec) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  RunOptions options;
  double waitPort = -1;
  bool tls = false, insecure = false, json = false;
  std::string caFile;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // The one flag without a value, so it is handled before the check that a value follows.
    if (flag == "--print-free-port") return PrintFreePort();
    if (i + 1 >= argc) Usage();
    const char* value = argv[++i];
    if (flag == "--port")
      options.settings.port = static_cast<uint16_t>(std::atoi(value));
    else if (flag == "--host")
      options.settings.host = value;
    else if (flag == "--scenario")
      options.scenario = value;
    else if (flag == "--server-pid")
      options.serverPid = std::atoi(value);
    else if (flag == "--port2")
      options.secondPort = static_cast<uint16_t>(std::atoi(value));
    else if (flag == "--server2-pid")
      options.secondServerPid = std::atoi(value);
    else if (flag == "--redis-pid") {
      // For "12,34" atoi stops at the comma and gives 12, strcspn moves to that comma and the step
      // after it lands on "34". The order is kept: it is the order of the per-shard figures in the
      // result.
      for (const char* pid = value; *pid != '\0';) {
        options.redisPids.push_back(std::atoi(pid));
        pid += std::strcspn(pid, ",");
        if (*pid == ',') ++pid;
      }
    } else if (flag == "--label")
      options.label = value;
    else if (flag == "--duration")
      options.durationSeconds = std::atof(value);
    else if (flag == "--warmup")
      options.warmupSeconds = std::atof(value);
    else if (flag == "--hold")
      options.holdSeconds = std::atof(value);
    else if (flag == "--close-wait")
      options.closeWaitSeconds = std::atof(value);
    else if (flag == "--window")
      options.window = std::strtoull(value, nullptr, 10);
    else if (flag == "--payload")
      options.settings.payload = std::strtoull(value, nullptr, 10);
    else if (flag == "--batch")
      options.settings.batch = std::strtoull(value, nullptr, 10);
    else if (flag == "--threads")
      options.threads = std::atoi(value);
    else if (flag == "--resume")
      options.settings.resume = std::atoi(value) != 0;
    else if (flag == "--wait-port")
      waitPort = std::atof(value);
    else if (flag == "--tls")
      tls = std::atoi(value) != 0;
    else if (flag == "--cafile")
      caFile = value;
    else if (flag == "--insecure")
      insecure = std::atoi(value) != 0;
    else if (flag == "--compression")
      options.settings.compression = std::atoi(value) != 0;
    else if (flag == "--json")
      json = std::atoi(value) != 0;
    else if (flag == "--sources")
      options.settings.sources = std::max(1, std::min(254, std::atoi(value)));
    else
      Usage();
  }
  if (options.settings.port == 0) Usage();
  // waitPort starts at -1, which stands for "flag not given", so 0 is a valid wait. A port is
  // needed for this mode, a scenario is not.
  if (waitPort >= 0) return WaitPort(options, waitPort);
  // Only loopback: this tool floods whatever it is pointed at.
  if (options.settings.host != "127.0.0.1" && options.settings.host != "::1") {
    std::fprintf(stderr, "quivane_loadgen: only loopback hosts\n");
    return 2;
  }
  if (!ParseScenario(options.scenario, options)) Usage();
  // Must precede the filler: its size is an unsigned subtraction, which would wrap to a huge
  // number for a payload below kMinPayload.
  options.settings.payload = std::max(options.settings.payload, quivane::bench::kMinPayload);
  if (options.settings.batch == 0) options.settings.batch = 1;
  if (json)
    options.settings.filler = JsonFiller(options.settings.payload - quivane::bench::kMinPayload);
  // Lives in main's scope because settings.tls is a plain pointer into it: the context has to
  // outlast the run. Without --tls it stays empty and the pointer is not set here.
  std::optional<asio::ssl::context> tlsContext;
  if (tls) {
    if (caFile.empty() && !insecure) Usage();
    tlsContext.emplace(asio::ssl::context::tls_client);
    // The key exchange browsers offer first, whatever the system's
    // configuration puts first.
    SSL_CTX_set1_groups_list(tlsContext->native_handle(), "X25519:P-256");
    boost::system::error_code ec;
    // --insecure wins over --cafile: the file is then not loaded, and ec stays clear. With a CA
    // file, a load error ends the tool before it connects.
    if (insecure) {
      tlsContext->set_verify_mode(asio::ssl::verify_none);
    } else {
      tlsContext->set_verify_mode(asio::ssl::verify_peer);
      tlsContext->load_verify_file(caFile, ec);
    }
    if (ec) {
      std::fprintf(stderr, "quivane_loadgen: %s: %s\n", caFile.c_str(), ec.message().c_str());
      return 2;
    }
    options.settings.tls = &*tlsContext;
  }
  // Prefixes again, on the full name. "idle" takes the idle publishers too, which RunIdle tells
  // apart by options.idlePublishers; catch-up is known by its count, and what remains, fanout and
  // many, goes to RunPubSub.
  const auto is = [&](const char* prefix) { return options.scenario.rfind(prefix, 0) == 0; };
  std::string result = is("idle")                    ? quivane::bench::RunIdle(options)
                       : is("silent")                ? quivane::bench::RunSilent(options)
                       : is("handshakes")            ? quivane::bench::RunHandshakes(options, false)
                       : is("resumed")               ? quivane::bench::RunHandshakes(options, true)
                       : is("records")               ? quivane::bench::RunRecords(options)
                       : options.catchUpMessages > 0 ? quivane::bench::RunCatchUp(options)
                                                     : quivane::bench::RunPubSub(options);
  std::printf("%s\n", result.c_str());
  return 0;
}
