// The history on its own: what it keeps, what it counts as missed, and that
// its memory stays within its limit whatever is published.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

#include "pubsub/history.h"

namespace quivane::pubsub {
namespace {

using namespace std::chrono_literals;

struct Step {
  std::optional<std::optional<uint64_t>> missed;
  std::vector<std::string> texts;
};

Step ReadStep(History& history, const std::string* type, HistoryCursor& cursor) {
  Step step;
  history.Read(type, cursor, 1000, &step.missed, [&](const HistoryItem& item) {
    step.texts.push_back(*item.data);
    cursor.seq = item.seq;
    cursor.ordinal = item.ordinal;
    return true;
  });
  return step;
}

TEST(HistoryTest, MemoryStaysWithinItsLimitWhateverIsPublished) {
  boost::asio::io_context io;
  HistoryLimits limits;
  limits.totalBytes = 1 << 20;
  auto history = std::make_shared<History>(io.get_executor(), limits);
  const Message small = MakeMessage(std::string(100, 's'));
  const Message huge = MakeMessage(std::string(3 << 20, 'h'));  // over the per-type bytes
  // Many types, one message each, and now and then one too large to keep.
  for (int i = 0; i < 100'000; ++i) {
    const std::string type = "type-" + std::to_string(i) + std::string(32, 't');
    history->Append(type, i % 1000 == 0 ? huge : small);
    ASSERT_LE(history->TEST_TotalBytes(), limits.totalBytes) << i;
  }
  EXPECT_LT(history->TEST_Types(), 10'000u);
  // The newest are there; the oldest are counted as missed, none uncounted.
  HistoryCursor cursor;
  const std::string* all = nullptr;
  Step step = ReadStep(*history, all, cursor);
  ASSERT_TRUE(step.missed && *step.missed);
  uint64_t missed = **step.missed;
  uint64_t held = step.texts.size();
  while (cursor.seq < history->lastSeq()) {
    step = ReadStep(*history, all, cursor);
    if (step.missed) missed += step.missed->value();
    held += step.texts.size();
  }
  EXPECT_EQ(missed + held, 100'000u);
  EXPECT_GT(held, 1000u);
  history->Stop();
}

TEST(HistoryTest, AMessageTooLargeToKeepIsReportedMissingInItsPlace) {
  boost::asio::io_context io;
  HistoryLimits limits;
  limits.bytesPerType = 1024;
  auto history = std::make_shared<History>(io.get_executor(), limits);
  const std::string type = "news";
  history->Append(type, MakeMessage("a"));
  history->Append("other", MakeMessage("o"));
  history->Append(type, MakeMessage(std::string(2048, 'b')));
  history->Append(type, MakeMessage("c"));
  history->Append(type, MakeMessage("d"));
  HistoryCursor cursor{1, 1};  // after "a"
  Step step = ReadStep(*history, &type, cursor);
  ASSERT_TRUE(step.missed);
  EXPECT_EQ(*step.missed, std::optional<uint64_t>(1));
  EXPECT_EQ(step.texts, (std::vector<std::string>{"c", "d"}));
  // Every type: the hole is between "o" and "c".
  HistoryCursor all;
  step = ReadStep(*history, nullptr, all);
  EXPECT_FALSE(step.missed);
  EXPECT_EQ(step.texts, (std::vector<std::string>{"a", "o"}));  // stops before the hole
  step = ReadStep(*history, nullptr, all);
  ASSERT_TRUE(step.missed);
  EXPECT_EQ(*step.missed, std::optional<uint64_t>(1));
  EXPECT_EQ(step.texts, (std::vector<std::string>{"c", "d"}));
  history->Stop();
}

TEST(HistoryTest, MessagesOlderThanTheAgeLimitAreLetGoAndCounted) {
  boost::asio::io_context io;
  HistoryLimits limits;
  limits.age = 50ms;
  auto history = std::make_shared<History>(io.get_executor(), limits);
  const std::string type = "news";
  history->Append(type, MakeMessage("old 1"));
  history->Append(type, MakeMessage("old 2"));
  std::this_thread::sleep_for(limits.age * 2);  // the age itself is what is tested
  io.run_for(100ms);                            // the expiry tick
  history->TEST_Expire();
  history->Append(type, MakeMessage("new"));
  HistoryCursor cursor{0, 0};
  Step step = ReadStep(*history, &type, cursor);
  ASSERT_TRUE(step.missed);
  EXPECT_EQ(*step.missed, std::optional<uint64_t>(2));
  EXPECT_EQ(step.texts, std::vector<std::string>{"new"});
  history->Stop();
}

// Cluster mode: stream keys map positions to numbers, and messages a server
// lost (a trim passed it) are counted for every type together, and
// uncounted for one type, which cannot know whose they were.
TEST(HistoryTest, StreamKeysAndLossesOfACluster) {
  boost::asio::io_context io;
  auto history = std::make_shared<History>(io.get_executor(), HistoryLimits{});
  history->SetEpoch(42, true);
  history->SetCoverage(100);  // everything after key 100 is read here
  const std::string a = "a", b = "b";
  history->Append(a, MakeMessage("a1"), 200);
  history->Append(b, MakeMessage("b1"), 300);
  history->MarkLoss(5);
  history->Append(a, MakeMessage("a2"), 900);
  EXPECT_EQ(history->SeqAtStreamKey(50), std::nullopt);  // before what it covers
  EXPECT_EQ(history->SeqAtStreamKey(100), std::optional<uint64_t>(0));
  EXPECT_EQ(history->SeqAtStreamKey(250), std::optional<uint64_t>(1));
  EXPECT_EQ(history->SeqAtStreamKey(899), std::optional<uint64_t>(2));
  EXPECT_EQ(history->SeqAtStreamKey(900), std::optional<uint64_t>(8));

  HistoryCursor all{2, std::nullopt};
  Step step = ReadStep(*history, nullptr, all);
  ASSERT_TRUE(step.missed);
  EXPECT_EQ(*step.missed, std::optional<uint64_t>(5));
  EXPECT_EQ(step.texts, std::vector<std::string>{"a2"});
  HistoryCursor ofA{1, 1};
  step = ReadStep(*history, &a, ofA);
  ASSERT_TRUE(step.missed);
  EXPECT_EQ(*step.missed, std::nullopt);
  EXPECT_EQ(step.texts, std::vector<std::string>{"a2"});
  // A live subscriber behind a loss must catch up to be told.
  EXPECT_EQ(history->lastLossSeq(), 7u);

  // The stream made anew: what is held goes, and so do its keys.
  history->NewStream(43);
  history->Append(b, MakeMessage("b2"), 50);
  EXPECT_EQ(history->epoch(), 43u);
  EXPECT_EQ(history->SeqAtStreamKey(49), std::nullopt);
  HistoryCursor after{8, std::nullopt};
  step = ReadStep(*history, nullptr, after);
  ASSERT_TRUE(step.missed);
  EXPECT_EQ(*step.missed, std::nullopt);
  EXPECT_EQ(step.texts, std::vector<std::string>{"b2"});
  history->Stop();
}

}  // namespace
}  // namespace quivane::pubsub
