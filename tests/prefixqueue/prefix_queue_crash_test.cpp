// A store killed at a random moment in the middle of its work opens again
// with a total that matches its prefixes, and every item it still holds
// reads back intact. The writer is a forked child, so the kill is real.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "prefixqueue/errors.h"
#include "prefixqueue/prefix_queue.h"
#include "prefixqueue/test_dir.h"

namespace quivane::prefixqueue {
namespace {

// Enough prefixes that a batch spans several of them.
constexpr int kPrefixes = 6;
// Rounds of open, work, kill: each starts from what the previous one left.
constexpr int kRounds = 20;

std::string PrefixName(int i) { return "sub" + std::to_string(i); }

// The value of an item says where it belongs, so a mixed-up item shows.
std::string ValueFor(const std::string& prefix, uint64_t id) {
  return prefix + "#" + std::to_string(id) + std::string(100, 'x');
}

// The child's work: random enqueues (single and fanned out) and dequeues
// for ever. Signals readiness through `ready` once it has done some work.
[[noreturn]] void WorkUntilKilled(const std::string& dir, int ready, unsigned seed) {
  auto [store, err] = OpenPrefixQueue(dir);
  if (err) _exit(2);
  std::mt19937 random(seed);
  for (uint64_t step = 0;; ++step) {
    if (step == 50) {
      char byte = 1;
      if (write(ready, &byte, 1) != 1) _exit(3);
    }
    std::string prefix = PrefixName(static_cast<int>(random() % kPrefixes));
    switch (random() % 3) {
      case 0: {
        auto [item, enqueueErr] = store->Enqueue(prefix, "");
        if (enqueueErr) _exit(4);
        if (store->Update(prefix, item.ID, ValueFor(prefix, item.ID)).err) _exit(5);
        break;
      }
      case 1: {
        auto [item, dequeueErr] = store->Dequeue(prefix);
        if (dequeueErr && dequeueErr != ErrEmpty && dequeueErr != ErrOutOfBounds) _exit(6);
        break;
      }
      default: {
        std::vector<std::string> all;
        for (int i = 0; i < kPrefixes; ++i) all.push_back(PrefixName(i));
        if (store->EnqueueEach(all, "fanout").err) _exit(7);
        break;
      }
    }
  }
}

TEST(PrefixQueueCrashTest, KilledStoreReopensConsistent) {
  testing::TempDir tmp;
  std::random_device seeds;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    unsigned seed = seeds();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      WorkUntilKilled(tmp.path(), pipeFds[1], seed);
    }
    close(pipeFds[1]);
    char byte = 0;
    ASSERT_EQ(read(pipeFds[0], &byte, 1), 1) << "child failed before it was ready";
    close(pipeFds[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(seeds() % 20000));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own, status " << status;

    auto [store, err] = OpenPrefixQueue(tmp.path());
    ASSERT_FALSE(err) << err.text();
    // Walk every prefix's items without removing them: the total must be
    // their sum, and every item must read back.
    uint64_t sum = 0;
    for (int i = 0; i < kPrefixes; ++i) {
      const std::string prefix = PrefixName(i);
      auto [first, peekErr] = store->Peek(prefix);
      if (peekErr == ErrEmpty || peekErr == ErrOutOfBounds) continue;
      ASSERT_FALSE(peekErr) << prefix << ": " << peekErr.text();
      for (uint64_t id = first.ID;; ++id) {
        auto [item, itemErr] = store->PeekByID(prefix, id);
        if (itemErr == ErrOutOfBounds) break;
        ASSERT_FALSE(itemErr) << prefix << " item " << id << ": " << itemErr.text();
        // An enqueue's value is set right after it (a separate step), so
        // a kill in between leaves the empty value.
        if (item.Value != "fanout" && !item.Value.empty()) {
          EXPECT_EQ(item.Value, ValueFor(prefix, id));
        }
        ++sum;
      }
    }
    EXPECT_EQ(store->Length(), sum);
  }
}

}  // namespace
}  // namespace quivane::prefixqueue
