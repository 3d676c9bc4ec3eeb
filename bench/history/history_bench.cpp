// Micro-benchmarks of what resuming costs the dispatcher: History::Append
// once a type is at its limit (every live message pays it, resuming
// subscribers or not), the envelope of a message, and a catch-up's reading.
// Single-threaded. Run: build-bench/bench/history/history_bench
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "pubsub/envelope.h"
#include "pubsub/history.h"

namespace quivane::pubsub {
namespace {

// The live benchmark's payload size.
const Message kPayload = MakeMessage(std::string(64, 'p'));

std::vector<std::string> Types(int count) {
  std::vector<std::string> types;
  for (int i = 0; i < count; ++i) types.push_back("t" + std::to_string(i));
  return types;
}

// Steady state: every type holds its 1,000 messages, so each append also
// lets one go. Types take turns, as publishers of many types do.
void BM_HistoryAppend(benchmark::State& state) {
  boost::asio::io_context io;
  auto history = std::make_shared<History>(io.get_executor(), HistoryLimits{});
  const std::vector<std::string> types = Types(static_cast<int>(state.range(0)));
  for (int i = 0; i < 1000; ++i) {
    for (const std::string& type : types) history->Append(type, kPayload);
  }
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(history->Append(types[next], kPayload));
    if (++next == types.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
  history->Stop();
}
BENCHMARK(BM_HistoryAppend)->Arg(1)->Arg(50)->Arg(10000);

void BM_Envelope(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(MakeEnvelope("3f9a1c07d2e4b856:123456:120000", "news", kPayload));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Envelope);

// A catch-up of one type from the oldest held message to the end, in steps
// of 64, each message made into its envelope (as a catch-up does).
void BM_CatchUpRead(benchmark::State& state) {
  boost::asio::io_context io;
  HistoryLimits limits;
  limits.messagesPerType = 100'000;
  limits.bytesPerType = limits.totalBytes = uint64_t{1} << 32;
  auto history = std::make_shared<History>(io.get_executor(), limits);
  const std::string type = "news";
  for (int i = 0; i < 100'000; ++i) history->Append(type, kPayload);
  for (auto _ : state) {
    HistoryCursor cursor{0, 0};
    std::optional<std::optional<uint64_t>> missed;
    for (;;) {
      size_t read = 0;
      history->Read(&type, cursor, 64, &missed, [&](const HistoryItem& item) {
        benchmark::DoNotOptimize(MakeEnvelope("3f9a1c07d2e4b856:1:1", item.type, item.data));
        cursor.seq = item.seq;
        cursor.ordinal = item.ordinal;
        ++read;
        return true;
      });
      if (read == 0) break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
  history->Stop();
}
BENCHMARK(BM_CatchUpRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quivane::pubsub

BENCHMARK_MAIN();
