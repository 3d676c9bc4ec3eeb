// The prefix queue over a real LevelDB directory: the records it leaves on
// disk, its errors, the marker check, closing and reopening.
#include "prefixqueue/prefix_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "prefixqueue/errors.h"
#include "prefixqueue/marker_file.h"
#include "prefixqueue/keys.h"
#include "prefixqueue/test_dir.h"

namespace quivane::prefixqueue {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::kQueueStateTypeMessage;
using testing::RawDb;
using testing::TempDir;

// A failed open is recorded with EXPECT, which doesn't end the test, so the caller still gets a
// pointer that may be null. A test that would mislead or crash on null has to assert the result
// itself.
std::unique_ptr<PrefixQueue> MustOpen(const std::string& dir) {
  auto [store, err] = OpenPrefixQueue(dir);
  EXPECT_FALSE(err) << err.text();
  // The move is required: a structured binding isn't moved implicitly on return, and a unique_ptr
  // can't be copied.
  return std::move(store);
}

// The directories come first because an ofstream creates a file but not its parents. The default
// mode truncates, so a second call replaces the old marker entirely. The stream is a temporary
// that closes at the end of its statement, so the bytes are written out before the caller opens
// the store.
void WriteMarker(const std::string& dir, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(fs::path(dir) / "MIRVA", std::ios::binary) << bytes;
}

TEST(PrefixQueueTest, NewDirectoryGetsDatabaseAndMarker) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/subs.db";  // parents are created too
  auto store = MustOpen(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->DataDir, dir);
  EXPECT_EQ(store->Length(), 0u);
  EXPECT_TRUE(fs::exists(fs::path(dir) / "CURRENT"));
  EXPECT_TRUE(fs::exists(fs::path(dir) / "LOCK"));

  std::ifstream marker(fs::path(dir) / "MIRVA", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration; the empty braces
  // are the end-of-stream iterator.
  std::string bytes((std::istreambuf_iterator<char>(marker)), {});
  EXPECT_EQ(bytes, std::string(1, '\x03'));
  struct stat info {};
  ASSERT_EQ(::stat((fs::path(dir) / "MIRVA").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(PrefixQueueTest, EnqueueAndDequeueLeaveTheDocumentedRecords) {
  TempDir tmp;
  const std::string prefix = "P";
  // An item key is the prefix, a 0x00 byte, then the id as eight bytes with the highest first.
  // LevelDB's default bytewise order therefore sorts the items of one prefix by id.
  const std::string itemKey = prefix + Bytes({0, 0, 0, 0, 0, 0, 0, 0, 1});
  const std::string stateKey = "P:data";
  const std::string totalKey = Bytes({0x00}) + ":main_data";
  // The zero byte must be a real part of the key: 1 byte plus the 10 of ":main_data" gives 11.
  // Built from a C string with a leading zero, the key would come out empty.
  ASSERT_EQ(totalKey.size(), 11u);

  {
    // Each stage has its own block because LevelDB lets only one opener hold a directory; the
    // store must be destroyed before RawDb can open it.
    auto store = MustOpen(tmp.path());
    auto [item, err] = store->Enqueue(prefix, "v");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(item.ID, 1u);
    EXPECT_EQ(item.Key, itemKey);
    EXPECT_EQ(item.Value, "v");
    EXPECT_EQ(store->Length(), 1u);
  }
  {
    RawDb raw(tmp.path());
    EXPECT_EQ(raw.Get(itemKey), "v");
    // Head is 0 and Tail is 1 here. The zero Head is left out of the record, so only Tail's value
    // appears.
    EXPECT_EQ(raw.Get(stateKey),
              kQueueStateTypeMessage + Bytes({0x05, 0xff, 0x82, 0x02, 0x01, 0x00}));
    EXPECT_EQ(raw.Get(totalKey), Bytes({0, 0, 0, 0, 0, 0, 0, 1}));
  }
  {
    auto store = MustOpen(tmp.path());
    EXPECT_EQ(store->Length(), 1u);
    auto [item, err] = store->Dequeue(prefix);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(item.ID, 1u);
    EXPECT_EQ(item.Key, itemKey);
    EXPECT_EQ(item.ToString(), "v");
    EXPECT_EQ(store->Dequeue(prefix).err, ErrEmpty);
  }
  RawDb raw(tmp.path());
  EXPECT_EQ(raw.Get(itemKey), std::nullopt);
  // The state outlives the last item, with Head 1 and Tail 1. Deleting it would restart the ids of
  // this prefix at 1.
  EXPECT_EQ(raw.Get(stateKey),
            kQueueStateTypeMessage + Bytes({0x07, 0xff, 0x82, 0x01, 0x01, 0x01, 0x01, 0x00}));
  // The total is likewise kept as eight zero bytes, not removed.
  EXPECT_EQ(raw.Get(totalKey), Bytes({0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PrefixQueueTest, EmptyAndOutOfBoundsAreToldApart) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  // A prefix that never had an item: empty, whatever the others hold.
  EXPECT_EQ(store->Dequeue("never").err, ErrEmpty);
  EXPECT_EQ(store->Peek("never").err, ErrEmpty);

  ASSERT_FALSE(store->Enqueue("a", "1").err);
  ASSERT_FALSE(store->Enqueue("b", "2").err);
  ASSERT_FALSE(store->Dequeue("a").err);
  // The total is 1 at this point, so ErrEmpty can't come from the total alone: a prefix with no
  // state of its own gives it too.
  EXPECT_EQ(store->Dequeue("never").err, ErrEmpty);
  // "a" is exhausted while "b" still holds an item.
  EXPECT_EQ(store->Dequeue("a").err, ErrOutOfBounds);
  EXPECT_EQ(store->Peek("a").err, ErrOutOfBounds);
  // Once the whole store is empty, the exhausted prefix is empty too.
  ASSERT_FALSE(store->Dequeue("b").err);
  EXPECT_EQ(store->Dequeue("a").err, ErrEmpty);
  EXPECT_EQ(store->Peek("b").err, ErrEmpty);
}

TEST(PrefixQueueTest, FirstInFirstOutPerPrefixAndIdsNeverReused) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  ASSERT_FALSE(store->Enqueue("x", "x1").err);
  ASSERT_FALSE(store->Enqueue("y", "y1").err);
  ASSERT_FALSE(store->Enqueue("x", "x2").err);
  EXPECT_EQ(store->Length(), 3u);

  auto peeked = store->Peek("x");
  EXPECT_EQ(peeked.value.Value, "x1");
  // Ids are counted per prefix: "x2" is the third item enqueued but has id 2 under "x".
  EXPECT_EQ(store->PeekByID("x", 2).value.Value, "x2");
  EXPECT_EQ(store->PeekByID("x", 3).err, ErrOutOfBounds);
  EXPECT_EQ(store->Length(), 3u);  // peeking removes nothing

  EXPECT_EQ(store->Dequeue("x").value.Value, "x1");
  EXPECT_EQ(store->Dequeue("x").value.Value, "x2");
  EXPECT_EQ(store->Dequeue("y").value.Value, "y1");
  auto [third, err] = store->Enqueue("x", "x3");
  ASSERT_FALSE(err);
  // The whole store was empty before this enqueue, yet "x" kept Head 2 and Tail 2, so the new id
  // is Tail + 1 = 3.
  EXPECT_EQ(third.ID, 3u);
  EXPECT_EQ(store->PeekByID("x", 2).err, ErrOutOfBounds);  // already removed
}

TEST(PrefixQueueTest, UpdateReplacesOnlyPresentItems) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  EXPECT_EQ(store->Update("p", 1, "w").err, ErrEmpty);
  ASSERT_FALSE(store->Enqueue("p", "a").err);
  ASSERT_FALSE(store->Enqueue("p", "b").err);
  // An id is present when Head < id <= Tail, which leaves only id 2 here. The two refusals below
  // sit just outside each end of that range.
  ASSERT_FALSE(store->Dequeue("p").err);  // Head 1, Tail 2

  EXPECT_EQ(store->Update("p", 1, "w").err, ErrOutOfBounds);  // id == Head
  EXPECT_EQ(store->Update("p", 3, "w").err, ErrOutOfBounds);  // id == Tail + 1
  auto [item, err] = store->UpdateString("p", 2, "w");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(item.ID, 2u);
  EXPECT_EQ(item.Value, "w");
  // An update overwrites the value under the same key, so neither the total nor the item's place
  // in the order changes.
  EXPECT_EQ(store->Length(), 1u);
  EXPECT_EQ(store->DequeueString("p").value.Value, "w");
}

TEST(PrefixQueueTest, ValuesAndPrefixesAreArbitraryBytesExceptZeroInPrefix) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  const std::string binary = Bytes({0xff, 0x00, 0x01, 0x00});
  // These prefixes probe for key collisions. The state key of "" is ":data", which is also a
  // prefix in the list, and the item keys of "" start with 0x00 as the total's key does, but are 9
  // bytes long against its 11. Everything is enqueued before the first dequeue, so all the records
  // exist side by side.
  const std::vector<std::string> prefixes = {"", "#1", "!x", Bytes({0xff, 0xfe}), ":data"};
  for (const std::string& prefix : prefixes) {
    ASSERT_FALSE(store->Enqueue(prefix, binary).err);
    ASSERT_FALSE(store->Enqueue(prefix, "").err);
  }
  for (const std::string& prefix : prefixes) {
    EXPECT_EQ(store->Dequeue(prefix).value.Value, binary);
    auto [empty, err] = store->Dequeue(prefix);
    // An empty value is a valid item; only the error tells it from a missing one.
    EXPECT_FALSE(err);
    EXPECT_EQ(empty.Value, "");
  }
  EXPECT_EQ(store->Length(), 0u);

  // A prefix holding 0x00 would share key space with shorter prefixes.
  const std::string zero = std::string("a\0b", 3);
  EXPECT_EQ(store->Enqueue(zero, "v").err, ErrInvalidPrefix);
  EXPECT_EQ(store->Enqueue(std::string(1, '\0') + ":main", "v").err, ErrInvalidPrefix);
  EXPECT_EQ(store->Dequeue(zero).err, ErrInvalidPrefix);
  EXPECT_EQ(store->Peek(zero).err, ErrInvalidPrefix);
  EXPECT_EQ(store->Length(), 0u);
}

TEST(PrefixQueueTest, EnqueueEachAppendsToEveryValidPrefixInOneStep) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  ASSERT_FALSE(store->Enqueue("b", "old").err);
  // Index 2 is invalid because of its zero byte, and "a" appears twice on purpose. The result
  // lists positions in this vector, not item ids, and the invalid entry doesn't stop the ones
  // after it: 1 old item + 3 appended = 4.
  const std::vector<std::string> prefixes = {"a", "b", std::string("c\0", 2), "a"};
  EnqueueEachResult result = store->EnqueueEach(prefixes, "key");
  EXPECT_EQ(result.err, ErrInvalidPrefix);
  EXPECT_EQ(result.appended, (std::vector<size_t>{0, 1, 3}));
  EXPECT_EQ(store->Length(), 4u);
  // The old store must go before the reopen. In a plain assignment the right side runs first, so
  // MustOpen would meet the lock still held by the old store.
  store.reset();

  store = MustOpen(tmp.path());  // the total and states reached the disk
  EXPECT_EQ(store->Length(), 4u);
  // Id 2 shows that the second "a" in the list saw the Tail advanced by the first, instead of
  // overwriting its item.
  EXPECT_EQ(store->PeekByID("a", 2).value.Value, "key");
  EXPECT_EQ(store->Dequeue("b").value.Value, "old");
  EXPECT_EQ(store->Dequeue("b").value.ID, 2u);
  EXPECT_FALSE(store->EnqueueEach({}, "key").err);
  ASSERT_FALSE(store->Close());
  EXPECT_EQ(store->EnqueueEach({"a"}, "key").err, ErrDBClosed);
}

TEST(PrefixQueueTest, MarkerOtherThanPrefixQueueIsRefused) {
  struct Case {
    const char* name;
    std::string marker;
    Error expected;
  };
  const Case cases[] = {
      {"stack", Bytes({0}), ErrIncompatibleType},
      {"queue", Bytes({1}), ErrIncompatibleType},
      {"priority queue", Bytes({2}), ErrIncompatibleType},
      {"unknown 4", Bytes({4}), ErrIncompatibleType},
      {"unknown 255", Bytes({255}), ErrIncompatibleType},
      {"empty file", "", ErrEndOfFile},
  };
  for (const Case& c : cases) {
    // Declared before the stores so that it is destroyed after them. Each case gets a fresh
    // directory, so no marker or database carries over.
    TempDir tmp;
    WriteMarker(tmp.path(), c.marker);
    auto [store, err] = OpenPrefixQueue(tmp.path());
    EXPECT_EQ(err, c.expected) << c.name << ": " << err.text();
    EXPECT_FALSE(store) << c.name;
    // The refused open released the database: the directory opens again
    // once the marker is right.
    WriteMarker(tmp.path(), Bytes({3, 1}));  // only the first byte counts
    auto reopened = OpenPrefixQueue(tmp.path());
    EXPECT_FALSE(reopened.err) << c.name << ": " << reopened.err.text();
  }
}

TEST(PrefixQueueTest, MarkerThatCannotBeReadIsReportedWithItsPath) {
  TempDir tmp;
  fs::create_directories(tmp / "MIRVA");  // a directory: opens, but cannot be read
  auto [store, err] = OpenPrefixQueue(tmp.path());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(tmp / "MIRVA"), std::string::npos) << err.text();
}

TEST(PrefixQueueTest, ClosedStoreRefusesEverythingButLengthCloseAndDrop) {
  TempDir tmp;
  // A subdirectory is used because Drop removes the directory of the store itself.
  const std::string dir = tmp / "q";
  auto store = MustOpen(dir);
  ASSERT_FALSE(store->Enqueue("p", "v").err);
  EXPECT_FALSE(store->Close());
  EXPECT_FALSE(store->Close());
  // After Close the length reads 0 although the item is still on disk.
  EXPECT_EQ(store->Length(), 0u);
  EXPECT_EQ(store->Enqueue("p", "v").err, ErrDBClosed);
  EXPECT_EQ(store->Dequeue("p").err, ErrDBClosed);
  EXPECT_EQ(store->Peek("p").err, ErrDBClosed);
  EXPECT_EQ(store->PeekByID("p", 1).err, ErrDBClosed);
  EXPECT_EQ(store->Update("p", 1, "w").err, ErrDBClosed);
  EXPECT_FALSE(store->Drop());
  EXPECT_FALSE(fs::exists(dir));
}

TEST(PrefixQueueTest, ReopenRestoresTotalAndOrder) {
  TempDir tmp;
  {
    auto store = MustOpen(tmp.path());
    for (int i = 1; i <= 5; ++i) {
      ASSERT_FALSE(store->Enqueue("s", "m" + std::to_string(i)).err);
    }
    ASSERT_FALSE(store->Enqueue("t", "other").err);
    EXPECT_EQ(store->Dequeue("s").value.Value, "m1");
    // A second opener of a directory in use is refused by the database.
    EXPECT_TRUE(OpenPrefixQueue(tmp.path()).err);
  }
  auto store = MustOpen(tmp.path());
  // Six items were enqueued and one was dequeued, leaving m2 to m5 and "other". The refused second
  // opener changed nothing.
  EXPECT_EQ(store->Length(), 5u);
  for (int i = 2; i <= 5; ++i) {
    auto [item, err] = store->Dequeue("s");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(item.ID, static_cast<uint64_t>(i));
    EXPECT_EQ(item.Value, "m" + std::to_string(i));
  }
  EXPECT_EQ(store->Length(), 1u);
}

TEST(PrefixQueueTest, DamagedRecordsFailTheOperationNotTheProcess) {
  TempDir tmp;
  // The returned store is a temporary, destroyed within this statement, so the database is created
  // and its lock released before RawDb opens it.
  ASSERT_TRUE(MustOpen(tmp.path()));
  {
    RawDb raw(tmp.path());
    // This is the state key of the prefix "bad". Opening still succeeds below, since the damage
    // only shows when that prefix is used.
    raw.Put("bad:data", "garbage");
  }
  {
    auto store = MustOpen(tmp.path());
    auto [item, err] = store->Enqueue("bad", "v");
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // text begins with the given words.
    EXPECT_EQ(err.text().rfind("queue state record: ", 0), 0u) << err.text();
    EXPECT_EQ(store->Length(), 0u);  // nothing was written
  }
  {
    RawDb raw(tmp.path());
    raw.Put(getDataKey(), "abc");  // a total shorter than 8 bytes
  }
  // A damaged total, unlike a damaged state, fails the open itself and no store is returned.
  auto [store, err] = OpenPrefixQueue(tmp.path());
  EXPECT_TRUE(err);
  EXPECT_FALSE(store);
}

}  // namespace
}  // namespace quivane::prefixqueue
