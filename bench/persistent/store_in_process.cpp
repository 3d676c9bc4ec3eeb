// In-process store calls through the real Queue and PrefixQueue code. The
// queue's vacuum runs on its own thread as in the server (every second, as
// with pacing off); with a six-hour time-to-live it finds nothing to delete.
#include "store_in_process.h"

#include <stdlib.h>

#include <leveldb/db.h>
#include <leveldb/options.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "prefixqueue/prefix_queue.h"
#include "store/queue.h"

namespace quivane::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Also a path component: DeliverySteps opens subs.db and msg.db under home/pbench, so queue and
// directory must keep sharing this constant.
const std::string kQueueName = "pbench";
const std::string kType = "t";
const std::string kAllType = "all";
constexpr uint64_t kTtlSeconds = 21600;
constexpr std::chrono::seconds kVacuumEvery{1};

// Turns a returned Error into an exception, so a failed store call ends the run instead of being
// counted as work done. The text reads like "Queue::Open: " followed by the error's own words.
void Check(const Error& err, const char* what) {
  if (err) throw std::runtime_error(std::string(what) + ": " + err.text());
}

// Points $HOME at a directory for as long as it lives.
class HomeOverride {
 public:
  explicit HomeOverride(const fs::path& home) {
    // Copied into a string before setenv runs, because the pointer getenv returns may not survive
    // a change to the variable.
    if (const char* old = ::getenv("HOME")) saved_ = old;
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeOverride() {
    // An unset HOME is not the same as an empty one, so with nothing saved the variable is removed
    // again.
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Needs a HomeOverride already in place, since the queue's directory is looked for under $HOME.
// Ids count from zero: 3 subscribers are s0, s1 and s2, and the delivery benchmarks read s0.
std::shared_ptr<Queue> OpenQueue(int subscribers) {
  QueueOptions options{std::make_shared<TTLInSecondsQueueOption>(kTtlSeconds),
                       std::make_shared<CleanupIntervalQueueOption>(kVacuumEvery)};
  auto [queue, err] = NewQueue(kQueueName, {kAllType}, options);
  Check(err, "NewQueue");
  Check(queue->Open(), "Queue::Open");
  for (int i = 0; i < subscribers; ++i) {
    Check(queue->Subscribe(fmt::format("s{}", i), {kType}), "Queue::Subscribe");
  }
  return queue;
}

// One message is two Enqueue calls, so 1000 messages make 2000 calls, while the figures still
// report 1000.
void EnqueueMessages(Queue& queue, uint64_t messages, const std::string& payload) {
  for (uint64_t i = 0; i < messages; ++i) {
    Check(queue.Enqueue(kAllType, payload), "Queue::Enqueue");
    Check(queue.Enqueue(kType, payload), "Queue::Enqueue");
  }
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

RawFigures QueueEnqueues(const fs::path& home, int subscribers, uint64_t messages,
                         size_t payloadBytes) {
  RawFigures figures;
  {
    // Declared before the queue, so it is destroyed after it: HOME points at the directory until
    // the queue handle is gone, and the block ends before the directory is removed.
    HomeOverride override(home);
    std::shared_ptr<Queue> queue = OpenQueue(subscribers);
    const std::string payload(payloadBytes, 'x');
    const auto start = Clock::now();
    EnqueueMessages(*queue, messages, payload);
    // Read before Close, so neither opening nor shutting down the queue counts.
    figures.seconds = Since(start);
    figures.messages = messages;
    Check(queue->Close(), "Queue::Close");
  }
  fs::remove_all(home);
  return figures;
}

RawFigures DeliverySteps(const fs::path& home, uint64_t messages, size_t payloadBytes) {
  RawFigures figures;
  {
    HomeOverride override(home);
    {
      // LevelDB locks an open database, so this scope must let go of the queue before its two
      // stores are opened directly below.
      std::shared_ptr<Queue> queue = OpenQueue(1);
      EnqueueMessages(*queue, messages, std::string(payloadBytes, 'x'));
      Check(queue->Close(), "Queue::Close");
    }
    const fs::path dir = home / kQueueName;
    auto [prefixQueue, err] = prefixqueue::OpenPrefixQueue((dir / "subs.db").string());
    Check(err, "OpenPrefixQueue");
    leveldb::DB* raw = nullptr;
    // Default options do not create a missing database, so a wrong path fails here instead of
    // timing lookups in an empty store.
    leveldb::Status status = leveldb::DB::Open(leveldb::Options(), (dir / "msg.db").string(), &raw);
    if (!status.ok()) throw std::runtime_error("leveldb open: " + status.ToString());
    std::unique_ptr<leveldb::DB> messageStore(raw);

    const std::string id = "s0";
    std::string data;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < messages; ++i) {
      // Peek leaves the item queued; its Value is the key of the message in the other store.
      // Dequeue removes it only after the payload was read.
      auto [item, peekErr] = prefixQueue->Peek(id);
      Check(peekErr, "PrefixQueue::Peek");
      status = messageStore->Get(leveldb::ReadOptions(), item.Value, &data);
      if (!status.ok()) throw std::runtime_error("leveldb get: " + status.ToString());
      auto [removed, dequeueErr] = prefixQueue->Dequeue(id);
      Check(dequeueErr, "PrefixQueue::Dequeue");
    }
    figures.seconds = Since(start);
    figures.messages = messages;
    Check(prefixQueue->Close(), "PrefixQueue::Close");
  }
  fs::remove_all(home);
  return figures;
}

RawFigures DeliveryRuns(const fs::path& home, uint64_t messages, size_t payloadBytes,
                        size_t runMessages) {
  RawFigures figures;
  {
    HomeOverride override(home);
    std::shared_ptr<Queue> queue = OpenQueue(1);
    EnqueueMessages(*queue, messages, std::string(payloadBytes, 'x'));
    const std::string id = "s0";
    const auto start = Clock::now();
    uint64_t delivered = 0;
    // Counts messages received, not rounds, as a run can be shorter than asked. With 1000 messages
    // and full runs of 64, 15 rounds give 960 and a sixteenth brings the last 40.
    while (delivered < messages) {
      auto [run, err] = queue->PeekRun(id, runMessages);
      Check(err, "Queue::PeekRun");
      // One acknowledgement covers the run up to its last item, so the next PeekRun starts after
      // it.
      Check(queue->AcknowledgeThrough(id, run.lastItemId), "Queue::AcknowledgeThrough");
      delivered += run.messages.size();
    }
    figures.seconds = Since(start);
    figures.messages = messages;
    Check(queue->Close(), "Queue::Close");
  }
  fs::remove_all(home);
  return figures;
}

}  // namespace quivane::bench
