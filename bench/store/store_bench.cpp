// Micro-benchmarks of the persistent store over real LevelDB directories in
// a temporary folder (removed afterwards). Single-threaded; each benchmark
// owns its store. Rates are over wall-clock time, since LevelDB compacts on
// a thread of its own. Run: build-bench/bench/store/store_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "prefixqueue/errors.h"
#include "prefixqueue/prefix_queue.h"
#include "store/queue.h"

namespace quivane {
namespace {

namespace fs = std::filesystem;

// A message key as the message queue stores it: the value of every item.
const std::string kMessageKey = "1700000000123456789 news";
// A typical small published payload.
const std::string kPayload(200, 'p');
// Items put in ahead of a dequeue run whenever the store runs dry.
constexpr int kRefill = 10000;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "quivane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_PrefixQueueEnqueue(benchmark::State& state) {
  ScratchDir dir;
  auto [store, err] = prefixqueue::OpenPrefixQueue(dir.path());
  if (err) return state.SkipWithError(err.text().c_str());
  for (auto _ : state) {
    auto result = store->Enqueue("subscriber-1", kMessageKey);
    if (result.err) return state.SkipWithError(result.err.text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrefixQueueEnqueue)->UseRealTime();

void BM_PrefixQueueDequeue(benchmark::State& state) {
  ScratchDir dir;
  auto [store, err] = prefixqueue::OpenPrefixQueue(dir.path());
  if (err) return state.SkipWithError(err.text().c_str());
  for (auto _ : state) {
    auto result = store->Dequeue("subscriber-1");
    if (result.err == prefixqueue::ErrEmpty || result.err == prefixqueue::ErrOutOfBounds) {
      state.PauseTiming();
      for (int i = 0; i < kRefill; ++i) store->Enqueue("subscriber-1", kMessageKey);
      state.ResumeTiming();
      result = store->Dequeue("subscriber-1");
    }
    if (result.err) return state.SkipWithError(result.err.text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrefixQueueDequeue)->UseRealTime();

// The fan-out of one key to N prefixes: one batch (what the message queue
// does) against one Enqueue per prefix (one batch and one lock each).
std::vector<std::string> Prefixes(int count) {
  std::vector<std::string> prefixes;
  for (int i = 0; i < count; ++i) prefixes.push_back("subscriber-" + std::to_string(i));
  return prefixes;
}

void BM_PrefixQueueFanOutOneBatch(benchmark::State& state) {
  ScratchDir dir;
  auto [store, err] = prefixqueue::OpenPrefixQueue(dir.path());
  if (err) return state.SkipWithError(err.text().c_str());
  const std::vector<std::string> prefixes = Prefixes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = store->EnqueueEach(prefixes, kMessageKey);
    if (result.err) return state.SkipWithError(result.err.text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PrefixQueueFanOutOneBatch)->Arg(100)->UseRealTime();

void BM_PrefixQueueFanOutSingly(benchmark::State& state) {
  ScratchDir dir;
  auto [store, err] = prefixqueue::OpenPrefixQueue(dir.path());
  if (err) return state.SkipWithError(err.text().c_str());
  const std::vector<std::string> prefixes = Prefixes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& prefix : prefixes) {
      auto result = store->Enqueue(prefix, kMessageKey);
      if (result.err) return state.SkipWithError(result.err.text().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PrefixQueueFanOutSingly)->Arg(100)->UseRealTime();

// One Enqueue of the message queue: save the message, look up the type's
// subscribers, append the key to each subscriber's queue.
void BM_QueueEnqueue(benchmark::State& state) {
  ScratchDir home;
  setenv("HOME", home.path().c_str(), 1);
  auto [queue, err] = NewQueue("Bench", {"all"});
  if (Error openErr = queue->Open()) return state.SkipWithError(openErr.text().c_str());
  const int subscribers = static_cast<int>(state.range(0));
  for (int i = 0; i < subscribers; ++i) {
    queue->Subscribe("subscriber-" + std::to_string(i), {"news"});
  }
  for (auto _ : state) {
    if (Error enqueueErr = queue->Enqueue("news", kPayload)) {
      return state.SkipWithError(enqueueErr.text().c_str());
    }
  }
  queue->Close();
  state.SetItemsProcessed(state.iterations());
  state.counters["keys/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * subscribers), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueueEnqueue)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace
}  // namespace quivane

BENCHMARK_MAIN();
