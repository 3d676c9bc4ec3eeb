// The message queue over real LevelDB stores in a temporary home directory:
// its files and keys, the fan-out to subscribers, the vacuum's bound, and
// the peek and acknowledge pair of a delivery.
#include "store/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include "prefixqueue/keys.h"
#include "prefixqueue/queue_state.h"
#include "prefixqueue/test_dir.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace quivane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::PollUntil;
using testing::RawDb;
using testing::TempHome;

using testing::kSecond;
using testing::kStart;

const std::string kSep = " &Quivane:";

// Points HOME at a fresh directory for the test's lifetime, and gives the
// queue a clock the test sets.
class QueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<Queue> Make(uint64_t ttlSeconds = 3600,
                              std::chrono::nanoseconds interval = std::chrono::hours(1)) {
    auto [queue, err] = NewQueue("Quivane", {"all"},
                                 {std::make_shared<TTLInSecondsQueueOption>(ttlSeconds),
                                  std::make_shared<CleanupIntervalQueueOption>(interval),
                                  std::make_shared<TEST_ClockQueueOption>([this] {
                                    clockReads_.fetch_add(1);
                                    return now_.load();
                                  })});
    EXPECT_FALSE(err);
    return queue;
  }

  std::shared_ptr<Queue> MakeOpen(uint64_t ttlSeconds = 3600) {
    auto queue = Make(ttlSeconds);
    Error err = queue->Open();
    EXPECT_FALSE(err) << err.text();
    return queue;
  }

  std::string MessageStore() const { return home_ / "Quivane/msg.db"; }
  std::string PrefixQueueDir() const { return home_ / "Quivane/subs.db"; }

  TempHome home_;
  // Shared by the test's coroutines. It outlives every run, because a pool
  // thread may still be inside its wake-up call when run() returns.
  asio::io_context io_;
  std::atomic<int64_t> now_{kStart};
  std::atomic<int> clockReads_{0};
};

// What one delivery did: the message peeked, then acknowledged.
struct Outcome {
  Error err;
  std::optional<std::string> received;
};

Outcome DequeueOne(asio::io_context&, Queue& queue, const std::string& id) {
  Outcome outcome;
  auto [pending, err] = queue.Peek(id);
  if (err) {
    outcome.err = err;
    return outcome;
  }
  outcome.received = *pending.message;
  outcome.err = queue.Acknowledge(id, pending.itemId);
  return outcome;
}

// Every message waiting for `id`, in order, skipping stale keys.
std::vector<std::string> Drain(asio::io_context& io, Queue& queue, const std::string& id) {
  std::vector<std::string> messages;
  for (;;) {
    Outcome outcome = DequeueOne(io, queue, id);
    if (outcome.err == ErrStaleMessage) continue;
    if (outcome.err) break;
    messages.push_back(*outcome.received);
  }
  return messages;
}

TEST_F(QueueTest, UnopenedQueueRefusesEverythingAndTouchesNothing) {
  auto queue = Make();
  const std::string notOpen = "queue was not opened yet";
  EXPECT_EQ(queue->Close().text(), notOpen);
  EXPECT_EQ(queue->Enqueue("news", "m").text(), notOpen);
  EXPECT_EQ(DequeueOne(io_, *queue, "A").err.text(), notOpen);
  EXPECT_EQ(queue->Vacuum().text(), notOpen);
  EXPECT_EQ(queue->Subscribe("A", {"news"}).text(), notOpen);
  EXPECT_EQ(queue->Unsubscribe("A", {"news"}).text(), notOpen);
  EXPECT_FALSE(fs::exists(home_ / "Quivane"));
}

TEST_F(QueueTest, OpenCloseAndClearFollowTheLifecycle) {
  auto queue = Make();
  ASSERT_FALSE(queue->Open());
  EXPECT_TRUE(fs::exists(fs::path(MessageStore()) / "CURRENT"));
  EXPECT_TRUE(fs::exists(fs::path(PrefixQueueDir()) / "MIRVA"));
  EXPECT_EQ(queue->Open().text(), "queue is already open");
  EXPECT_EQ(queue->Clear().text(), "the queue is still open. Close it first");

  EXPECT_FALSE(queue->Close());
  EXPECT_EQ(queue->Close().text(), "queue was not opened yet");
  EXPECT_FALSE(queue->Clear());
  EXPECT_FALSE(fs::exists(MessageStore()));
  EXPECT_FALSE(fs::exists(PrefixQueueDir()));
  EXPECT_TRUE(fs::exists(home_ / "Quivane"));

  // Closed queues open again on the same directories.
  EXPECT_FALSE(queue->Open());
  EXPECT_FALSE(queue->Close());
}

TEST_F(QueueTest, CleanupIntervalMustBePositive) {
  for (auto interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    auto queue = Make(3600, interval);
    Error err = queue->Open();
    EXPECT_EQ(err.text().rfind("invalid cleanup interval: ", 0), 0u) << err.text();
    EXPECT_FALSE(queue->IsOpen());
    EXPECT_EQ(queue->Subscribe("A", {}).text(), "queue was not opened yet");
  }
  EXPECT_FALSE(fs::exists(MessageStore()));
}

TEST_F(QueueTest, EnqueueStoresOnceAndFansOutToSubscribersOfTheType) {
  auto queue = MakeOpen();
  ASSERT_FALSE(queue->Subscribe("A", {"news"}));
  ASSERT_FALSE(queue->Subscribe("B", {}));  // the default types: all
  ASSERT_FALSE(queue->Subscribe("B", {}));  // again: changes nothing
  // What the server does for one news message: store under all, then news.
  ASSERT_FALSE(queue->Enqueue("all", "hello"));
  ASSERT_FALSE(queue->Enqueue("news", "hello"));
  // A type nobody subscribes to is stored all the same.
  ASSERT_FALSE(queue->Enqueue("weather", "sunny"));
  ASSERT_FALSE(queue->Close());
  {
    RawDb raw(MessageStore());
    // A frozen clock still gives every message its own, later save time.
    EXPECT_EQ(raw.Get(std::to_string(kStart) + " all"), "hello");
    EXPECT_EQ(raw.Get(std::to_string(kStart + 1) + " news"), "hello");
    EXPECT_EQ(raw.Get(std::to_string(kStart + 2) + " weather"), "sunny");
    EXPECT_TRUE(raw.Get("subscriptions:news" + kSep + "A"));
    EXPECT_TRUE(raw.Get("subscriptions:all" + kSep + "B"));
    EXPECT_FALSE(raw.Get("subscriptions:news" + kSep + "B"));
  }
  ASSERT_FALSE(queue->Open());
  EXPECT_EQ(Drain(io_, *queue, "A"), std::vector<std::string>{"hello"});
  EXPECT_EQ(Drain(io_, *queue, "B"), std::vector<std::string>{"hello"});
}

TEST_F(QueueTest, SubscribersOfAnyBytesAreFoundExactly) {
  auto queue = MakeOpen();
  std::mutex mutex;
  std::multiset<std::string> notified;
  queue->SetEnqueueListener([&](const std::string& id) {
    std::lock_guard lock(mutex);
    notified.insert(id);
  });
  const std::vector<std::string> newsIds = {"#1", "!x", "", "a b", "x" + kSep + "y", "\xff\xfe"};
  for (const auto& id : newsIds) ASSERT_FALSE(queue->Subscribe(id, {"news"})) << id;
  // Keys that start like a news subscription but belong to other types.
  ASSERT_FALSE(queue->Subscribe("w", {"news" + kSep + "z"}));
  ASSERT_FALSE(queue->Subscribe("v", {"news" + kSep + "u" + kSep}));
  ASSERT_FALSE(queue->Subscribe("", {"news" + kSep + "t"}));
  ASSERT_FALSE(queue->Subscribe("n", {"news x", "new"}));
  // An id holding 0x00 could never take a key: refused before writing.
  EXPECT_EQ(queue->Subscribe(std::string("a\0b", 3), {"news"}).text(),
            "error subscribing: mirva: Prefix must not contain the byte 0x00");

  ASSERT_FALSE(queue->Enqueue("news", "m"));
  EXPECT_EQ(notified, std::multiset<std::string>(newsIds.begin(), newsIds.end()));
  for (const auto& id : newsIds) {
    EXPECT_EQ(Drain(io_, *queue, id), std::vector<std::string>{"m"}) << id;
  }
  for (const std::string& id : std::vector<std::string>{"w", "v", "n", "z" + kSep + "w", "u"}) {
    EXPECT_TRUE(Drain(io_, *queue, id).empty()) << id;
  }
}

TEST_F(QueueTest, UnsubscribeStopsFurtherKeys) {
  auto queue = MakeOpen();
  ASSERT_FALSE(queue->Subscribe("A", {"news", "sport"}));
  ASSERT_FALSE(queue->Unsubscribe("A", {}));  // does nothing
  ASSERT_FALSE(queue->Enqueue("news", "1"));
  ASSERT_FALSE(queue->Unsubscribe("A", {"news"}));
  ASSERT_FALSE(queue->Enqueue("news", "2"));
  ASSERT_FALSE(queue->Enqueue("sport", "3"));
  EXPECT_EQ(Drain(io_, *queue, "A"), (std::vector<std::string>{"1", "3"}));
}

TEST_F(QueueTest, EnqueueReportsASubscriberThatCannotTakeTheKey) {
  auto queue = MakeOpen();
  ASSERT_FALSE(queue->Subscribe("A", {"news"}));
  ASSERT_FALSE(queue->Close());
  {
    // Subscribe refuses such an id; a record of it can only come from outside.
    RawDb raw(MessageStore());
    raw.Put("subscriptions:news" + kSep + std::string("bad\0", 4), "");
  }
  ASSERT_FALSE(queue->Open());
  EXPECT_EQ(queue->Enqueue("news", "m").text(),
            "error loading data to news Queue: mirva: Prefix must not contain the byte 0x00");
  // The other subscriber kept its key.
  EXPECT_EQ(Drain(io_, *queue, "A"), std::vector<std::string>{"m"});
}

TEST_F(QueueTest, EmptyQueueErrorsNameTheSubscriberAndTheCause) {
  auto queue = MakeOpen();
  EXPECT_EQ(DequeueOne(io_, *queue, "A").err.text(),
            "error retrieving next message id for subscriber A: "
            "mirva: Stack or queue is empty");
  ASSERT_FALSE(queue->Subscribe("A", {"news"}));
  ASSERT_FALSE(queue->Subscribe("B", {"sport"}));
  ASSERT_FALSE(queue->Enqueue("news", "n"));
  ASSERT_FALSE(queue->Enqueue("sport", "s"));
  EXPECT_EQ(DequeueOne(io_, *queue, "A").received, "n");
  // A's queue is exhausted while B still holds a key.
  EXPECT_EQ(DequeueOne(io_, *queue, "A").err.text(),
            "error retrieving next message id for subscriber A: "
            "mirva: ID used is outside range of stack or queue");
}

TEST_F(QueueTest, VacuumDeletesExactlyUpToNowMinusTtl) {
  auto queue = MakeOpen(3600);
  ASSERT_FALSE(queue->Subscribe("A", {"news"}));
  const int64_t now = kStart + 10'000 * kSecond;
  const int64_t bound = now - 3600 * kSecond;
  for (int64_t saved : {bound - 1, bound, bound + 1, now}) {
    now_ = saved;
    ASSERT_FALSE(queue->Enqueue("news", std::to_string(saved)));
  }
  now_ = now;
  ASSERT_FALSE(queue->Vacuum());
  ASSERT_FALSE(queue->Vacuum());  // nothing left to delete: still fine

  // The vacuum took the keys of the deleted messages out of A's queue too;
  // the next message is the first fresh one.
  EXPECT_EQ(Drain(io_, *queue, "A"),
            (std::vector<std::string>{std::to_string(bound + 1), std::to_string(now)}));
  ASSERT_FALSE(queue->Close());
  RawDb raw(MessageStore());
  EXPECT_TRUE(raw.Get("subscriptions:news" + kSep + "A"));  // never vacuumed
}

TEST_F(QueueTest, TtlBeyondTheKeyRangeNeverDeletesFreshMessages) {
  const uint64_t maxSeconds = std::numeric_limits<int64_t>::max() / kSecond;
  for (uint64_t ttl : {uint64_t{1'000'000'000}, maxSeconds, maxSeconds + 1,
                       std::numeric_limits<uint64_t>::max()}) {
    auto queue = MakeOpen(ttl);
    ASSERT_FALSE(queue->Subscribe("A", {"news"}));
    ASSERT_FALSE(queue->Enqueue("news", "fresh"));
    ASSERT_FALSE(queue->Vacuum()) << ttl;
    EXPECT_EQ(Drain(io_, *queue, "A"), std::vector<std::string>{"fresh"}) << ttl;
    ASSERT_FALSE(queue->Close());
  }
}

TEST_F(QueueTest, VacuumTaskRunsOnItsInterval) {
  auto queue = Make(60, std::chrono::milliseconds(5));
  ASSERT_FALSE(queue->Open());
  ASSERT_FALSE(queue->Subscribe("A", {"news"}));
  ASSERT_FALSE(queue->Enqueue("news", "old"));
  now_ = kStart + 61 * kSecond;
  // Each vacuum reads the clock once; two reads mean one whole vacuum ran
  // after the clock moved on.
  const int readsBefore = clockReads_.load();
  PollUntil([&] { return clockReads_.load() >= readsBefore + 2; }, std::chrono::seconds(30),
            std::chrono::milliseconds(1));
  ASSERT_GE(clockReads_.load(), readsBefore + 2);
  EXPECT_EQ(DequeueOne(io_, *queue, "A").err.text(),
            "error retrieving next message id for subscriber A: mirva: Stack or queue is empty");
  ASSERT_FALSE(queue->Close());
}

TEST_F(QueueTest, SubscriptionsAndWaitingMessagesSurviveAReopen) {
  {
    auto queue = MakeOpen();
    ASSERT_FALSE(queue->Subscribe("s1", {"news"}));
    for (const char* m : {"1", "2", "3"}) ASSERT_FALSE(queue->Enqueue("news", m));
    EXPECT_EQ(DequeueOne(io_, *queue, "s1").received, "1");
    ASSERT_FALSE(queue->Close());
  }
  auto queue = MakeOpen();
  ASSERT_FALSE(queue->Enqueue("news", "4"));
  EXPECT_EQ(Drain(io_, *queue, "s1"), (std::vector<std::string>{"2", "3", "4"}));
}

TEST_F(QueueTest, PeekedMessageStaysFirstUntilAcknowledged) {
  auto queue = MakeOpen();
  ASSERT_FALSE(queue->Subscribe("A", {"news"}));
  ASSERT_FALSE(queue->Enqueue("news", "1"));
  ASSERT_FALSE(queue->Enqueue("news", "2"));

  // A hand-over that never happened (the subscriber left) leaves the key.
  auto [first, err] = queue->Peek("A");
  ASSERT_FALSE(err);
  EXPECT_EQ(*first.message, "1");
  auto [again, againErr] = queue->Peek("A");
  ASSERT_FALSE(againErr);
  EXPECT_EQ(again.itemId, first.itemId);
  EXPECT_EQ(Drain(io_, *queue, "A"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(QueueTest, RunsAreReadTogetherAndOnlyAcknowledgedKeysLeave) {
  auto queue = MakeOpen();
  ASSERT_FALSE(queue->Subscribe("A", {"news"}));
  std::vector<Queue::ToStore> batch;
  std::vector<std::string> bodies;
  for (int i = 0; i < 10; ++i) bodies.push_back("m" + std::to_string(i));
  for (const auto& body : bodies) batch.push_back({"news", body});
  for (const Error& err : queue->EnqueueBatch(batch)) ASSERT_FALSE(err) << err.text();

  auto [run, err] = queue->PeekRun("A", 4);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(run.messages.size(), 4u);
  EXPECT_EQ(run.firstItemId, 1u);
  EXPECT_EQ(run.lastItemId, 4u);
  EXPECT_EQ(*run.messages[3].message, "m3");
  // Two of the four were written before the connection ended: the other
  // two are first in line for the next one.
  ASSERT_FALSE(queue->AcknowledgeThrough("A", run.messages[1].itemId));
  ASSERT_FALSE(queue->AcknowledgeThrough("A", 1));  // already gone: nothing to do
  auto [next, nextErr] = queue->PeekRun("A", 100);
  ASSERT_FALSE(nextErr);
  ASSERT_EQ(next.messages.size(), 8u);
  EXPECT_EQ(*next.messages.front().message, "m2");
  EXPECT_EQ(queue->AcknowledgeThrough("A", 11).text(),
            "error removing delivered message id for subscriber A: "
            "mirva: ID used is outside range of stack or queue");
  ASSERT_FALSE(queue->AcknowledgeThrough("A", next.lastItemId));
  EXPECT_EQ(queue->PeekRun("A", 1).err.text(),
            "error retrieving next message id for subscriber A: mirva: Stack or queue is empty");
}

// An id that stays away longer than the time-to-live: the vacuum removes
// the expired keys from the head of its queue, in batches, so subs.db holds
// none of them; keys of live messages stay, in order.
TEST_F(QueueTest, VacuumTrimsExpiredKeysFromTheHeadOfEveryQueue) {
  auto queue = MakeOpen(/*ttlSeconds=*/60);
  ASSERT_FALSE(queue->Subscribe("away", {"news"}));
  ASSERT_FALSE(queue->Subscribe("other", {"news"}));
  const int kExpired = 10'000;  // more than one trimming batch
  std::vector<std::string> bodies(kExpired, "old");
  std::vector<Queue::ToStore> batch;
  for (const auto& body : bodies) batch.push_back({"news", body});
  for (const Error& err : queue->EnqueueBatch(batch)) ASSERT_FALSE(err);
  ASSERT_FALSE(queue->Enqueue("sport", "nobody's"));
  now_ = kStart + 61 * kSecond;
  ASSERT_FALSE(queue->Enqueue("news", "fresh"));
  // "other" reads some of the old ones before the vacuum.
  auto [run, err] = queue->PeekRun("other", 3);
  ASSERT_FALSE(err);
  ASSERT_FALSE(queue->AcknowledgeThrough("other", run.lastItemId));

  ASSERT_FALSE(queue->Vacuum());
  ASSERT_FALSE(queue->Close());
  {
    RawDb raw(PrefixQueueDir());
    std::unique_ptr<leveldb::Iterator> it(raw.db()->NewIterator(leveldb::ReadOptions()));
    std::vector<std::string> keysLeft;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      std::string key = it->key().ToString();
      if (key.find('\0') != std::string::npos && key[0] != '\0') {
        keysLeft.push_back(it->value().ToString());
      }
    }
    const std::string freshKey = std::to_string(kStart + 61 * kSecond) + " news";
    EXPECT_EQ(keysLeft, (std::vector<std::string>{freshKey, freshKey}));
    EXPECT_EQ(raw.Get(prefixqueue::getDataKey()), prefixqueue::idToKey(2));
    EXPECT_EQ(raw.Get("away:data"),
              prefixqueue::EncodeQueueState({uint64_t(kExpired), uint64_t(kExpired) + 1}));
  }
  ASSERT_FALSE(queue->Open());
  EXPECT_EQ(Drain(io_, *queue, "away"), std::vector<std::string>{"fresh"});
  EXPECT_EQ(Drain(io_, *queue, "other"), std::vector<std::string>{"fresh"});
}

// A returning id meets a long run of keys whose messages were vacuumed
// (e.g. written by a version that did not trim): one read skips them all.
TEST_F(QueueTest, ARunOfStaleKeysIsSkippedInOneStep) {
  auto queue = MakeOpen(/*ttlSeconds=*/60);
  ASSERT_FALSE(queue->Subscribe("A", {"news"}));
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(queue->Enqueue("news", "old"));
  now_ = kStart + 61 * kSecond;
  ASSERT_FALSE(queue->Enqueue("news", "fresh"));
  ASSERT_FALSE(queue->Close());
  {
    RawDb raw(MessageStore());
    std::unique_ptr<leveldb::Iterator> it(raw.db()->NewIterator(leveldb::ReadOptions()));
    leveldb::WriteBatch batch;
    for (it->Seek("0"); it->Valid() && it->key().ToString() < std::to_string(kStart + 1000);
         it->Next()) {
      batch.Delete(it->key());
    }
    ASSERT_TRUE(raw.db()->Write(leveldb::WriteOptions(), &batch).ok());
  }
  ASSERT_FALSE(queue->Open());
  auto [run, err] = queue->PeekRun("A", 1000);
  ASSERT_FALSE(err);
  ASSERT_EQ(run.messages.size(), 1u);
  EXPECT_EQ(*run.messages[0].message, "fresh");
  EXPECT_EQ(run.firstItemId, 1u);
  EXPECT_EQ(run.lastItemId, 301u);
}

}  // namespace
}  // namespace quivane
