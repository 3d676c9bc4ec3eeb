// The bytes the store leaves on disk: a fixed sequence of operations with a
// fixed clock, then every record of msg.db and subs.db compared with a dump
// recorded from an earlier version of the store. Other programs read these
// files, so a faster store must still write exactly these records.
//
// To record the dump again (only when the format is meant to change):
//   QUIVANE_WRITE_GOLDEN=1 ./on_disk_bytes_test
#include <gtest/gtest.h>

#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "prefixqueue/prefix_queue.h"
#include "prefixqueue/test_dir.h"
#include "store/queue.h"
#include "support/temp_home.h"

namespace quivane {
namespace {

using testing::TempHome;

using testing::kSecond;
using testing::kStart;

// Printable ASCII as itself, everything else (and the quote and backslash)
// as \xNN, so the dump is one readable line per record.
std::string Escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static const char* kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Every record of the LevelDB database in `dir`, in key order.
std::string Dump(const std::string& label, const std::string& dir) {
  leveldb::DB* raw = nullptr;
  leveldb::Status status = leveldb::DB::Open(leveldb::Options(), dir, &raw);
  if (!status.ok()) return label + " cannot be opened: " + status.ToString() + "\n";
  std::unique_ptr<leveldb::DB> db(raw);
  std::ostringstream out;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    out << label << " \"" << Escaped(it->key().ToString()) << "\" \""
        << Escaped(it->value().ToString()) << "\"\n";
  }
  return out.str();
}

std::string GoldenPath() { return std::string(QUIVANE_TEST_DATA_DIR) + "/on_disk_bytes.golden"; }

class OnDiskBytesTest : public ::testing::Test {
 protected:
  std::shared_ptr<Queue> Open(uint64_t ttlSeconds) {
    auto [queue, err] =
        NewQueue("Quivane", {"all"},
                 {std::make_shared<TTLInSecondsQueueOption>(ttlSeconds),
                  std::make_shared<CleanupIntervalQueueOption>(std::chrono::hours(1)),
                  std::make_shared<TEST_ClockQueueOption>([this] { return now_; })});
    EXPECT_FALSE(err);
    Error openErr = queue->Open();
    EXPECT_FALSE(openErr) << openErr.text();
    return queue;
  }

  // One delivery as the server makes it: the oldest message, then its key
  // removed; stale keys are skipped. False when nothing was waiting.
  static bool DeliverOne(Queue& queue, const std::string& id) {
    for (;;) {
      auto [pending, err] = queue.Peek(id);
      if (err == ErrStaleMessage) continue;
      if (err) return false;
      EXPECT_FALSE(queue.Acknowledge(id, pending.itemId));
      return true;
    }
  }

  TempHome home_;
  int64_t now_ = kStart;
};

TEST_F(OnDiskBytesTest, AFixedSequenceLeavesTheRecordedRecords) {
  {
    auto queue = Open(/*ttlSeconds=*/60);
    ASSERT_FALSE(queue->Subscribe("A", {"news"}));
    ASSERT_FALSE(queue->Subscribe("B", {}));
    ASSERT_FALSE(queue->Subscribe("long id with spaces", {"news", "sport"}));
    ASSERT_FALSE(queue->Subscribe("gone", {"sport"}));
    ASSERT_FALSE(queue->Unsubscribe("gone", {"sport"}));
    // Messages published as the server stores them: under "all", then under
    // their own type; one frozen reading gives consecutive save times.
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(queue->Enqueue("all", "old " + std::to_string(i)));
      ASSERT_FALSE(queue->Enqueue("news", "old " + std::to_string(i)));
    }
    now_ += 120 * kSecond;  // the old ones are past the time-to-live
    for (int i = 0; i < 140; ++i) {
      const std::string type = i % 3 == 0 ? "sport" : "news";
      const std::string body = type + " " + std::to_string(i) + std::string(i % 7, '.');
      ASSERT_FALSE(queue->Enqueue("all", body));
      ASSERT_FALSE(queue->Enqueue(type, body));
      now_ += kSecond / 1000;
    }
    ASSERT_FALSE(queue->Vacuum());
    // A drains everything (stale keys first), B part of its queue (its head
    // and tail past 127 take the long form of the state record), the third
    // id one message, past its stale keys.
    while (DeliverOne(*queue, "A")) {
    }
    for (int i = 0; i < 130; ++i) ASSERT_TRUE(DeliverOne(*queue, "B"));
    ASSERT_TRUE(DeliverOne(*queue, "long id with spaces"));
    ASSERT_FALSE(queue->Enqueue("weather", "nobody listens"));
    ASSERT_FALSE(queue->Close());
  }
  {
    // Reopened: the state and the total are read back and carried on.
    auto queue = Open(/*ttlSeconds=*/60);
    ASSERT_FALSE(queue->Enqueue("news", "after reopen"));
    ASSERT_TRUE(DeliverOne(*queue, "B"));
    ASSERT_FALSE(queue->Close());
  }
  {
    // The prefix queue's own operations on a directory of their own.
    auto [store, err] = prefixqueue::OpenPrefixQueue(home_ / "pq");
    ASSERT_FALSE(err) << err.text();
    for (int i = 0; i < 300; ++i) ASSERT_FALSE(store->Enqueue("p", "v" + std::to_string(i)).err);
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(store->Dequeue("p").err);
    ASSERT_FALSE(store->Update("p", 250, "updated").err);
    auto each = store->EnqueueEach({"p", "q", "q", "r"}, "fan");
    ASSERT_FALSE(each.err);
    ASSERT_FALSE(store->Dequeue("r").err);
    ASSERT_FALSE(store->Close());
  }

  const std::string dump = Dump("msg.db", home_ / "Quivane/msg.db") +
                           Dump("subs.db", home_ / "Quivane/subs.db") + Dump("pq", home_ / "pq");
  if (std::getenv("QUIVANE_WRITE_GOLDEN")) {
    std::ofstream(GoldenPath()) << dump;
    GTEST_SKIP() << "recorded " << GoldenPath();
  }
  std::ifstream in(GoldenPath());
  ASSERT_TRUE(in) << GoldenPath();
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(dump, golden.str());
}

}  // namespace
}  // namespace quivane
