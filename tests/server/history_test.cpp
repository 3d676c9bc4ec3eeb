// The history on its own: what it keeps, what it counts as missed, and that
// its memory stays within its limit whatever is published.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <random>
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
  // Each held message here costs its type's bookkeeping too (about 540
  // bytes in all), and the bookkeeping of types that hold none may take
  // half: several hundred are held.
  EXPECT_GT(held, 500u);
  history->Stop();
}

// Many types published in a random order, each let go by its own limits, by
// memory or not at all; from positions taken along the way, a reader of
// every type and one of each type get every message after the position
// once, in order, or its count in a gap notice: nothing else, nothing
// twice. Each case a seed and limits; in the first two nothing a count
// needs is ever forgotten, so every count must be known.
TEST(HistoryTest, ReadingFromAnyPositionGivesEveryMessageOnceOrCountsIt) {
  struct Case {
    unsigned seed;
    size_t messagesPerType;
    uint64_t bytesPerType;
    uint64_t totalBytes;
    int types;
    bool countsKept;  // no type's bookkeeping is ever forgotten
  };
  const Case cases[] = {
      {1, 3, 1 << 20, 64 << 20, 50, true},       // only each type's own limit
      {2, 1000, 600, 128 << 10, 300, true},      // bytes per type, and memory
      {3, 4, 1 << 20, 48 << 10, 2000, false},    // memory so short that types are forgotten
      {4, 1000, 1 << 20, 1 << 20, 5000, false},  // one message per type, in the thousands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    boost::asio::io_context io;
    HistoryLimits limits;
    limits.messagesPerType = c.messagesPerType;
    limits.bytesPerType = c.bytesPerType;
    limits.totalBytes = c.totalBytes;
    auto history = std::make_shared<History>(io.get_executor(), limits);
    std::mt19937 random(c.seed);
    struct Published {
      std::string type;
      std::string text;
    };
    std::vector<Published> published(1);  // by number, from 1
    struct Taken {
      std::optional<std::string> type;  // none: every type
      HistoryCursor cursor;
    };
    std::vector<Taken> taken;
    for (int i = 1; i <= 20'000; ++i) {
      // A few busy types, and a long tail of rare ones.
      const int t =
          random() % 4 == 0 ? static_cast<int>(random() % c.types) : static_cast<int>(random() % 5);
      const std::string type = "type-" + std::to_string(t);
      std::string text = std::to_string(i) + std::string(random() % 300, '.');
      history->Append(type, MakeMessage(text));
      published.push_back({type, std::move(text)});
      if (random() % 500 == 0) {
        taken.push_back({std::nullopt, history->Tail(nullptr)});
        taken.push_back({type, history->Tail(&type)});
      }
      ASSERT_LE(history->TEST_TotalBytes(), limits.totalBytes);
    }
    for (Taken& position : taken) {
      SCOPED_TRACE(position.type.value_or("all"));
      SCOPED_TRACE(position.cursor.seq);
      const std::string* type = position.type ? &*position.type : nullptr;
      std::vector<uint64_t> owed;  // the numbers after the position, of its type(s)
      for (uint64_t n = position.cursor.seq + 1; n < published.size(); ++n) {
        if (!type || published[n].type == *type) owed.push_back(n);
      }
      HistoryCursor cursor = position.cursor;
      size_t next = 0;  // into owed
      bool unknown = false;
      for (int step = 0; step < 100'000; ++step) {
        std::optional<std::optional<uint64_t>> missed;
        bool missedTaken = false;
        // A gap is told before the messages of its step.
        auto takeMissed = [&] {
          if (missedTaken || !missed) return;
          missedTaken = true;
          if (*missed) {
            next += **missed;
          } else {
            unknown = true;
            // What comes next is what comes next: the count before it is
            // the one thing not known.
            while (next < owed.size() && owed[next] <= cursor.seq) ++next;
          }
        };
        size_t got = 0;
        history->Read(type, cursor, 64, &missed, [&](const HistoryItem& item) {
          takeMissed();
          // Nothing twice, nothing out of order, nothing of another type.
          EXPECT_GT(item.seq, cursor.seq);
          EXPECT_LT(next, owed.size());
          if (next >= owed.size()) return false;
          EXPECT_EQ(item.seq, owed[next]);
          EXPECT_EQ(*item.data, published[item.seq].text);
          cursor.seq = item.seq;
          cursor.ordinal = item.ordinal;
          ++next;
          ++got;
          return true;
        });
        takeMissed();
        if (::testing::Test::HasFailure()) return;
        if (!missed && got == 0) break;
      }
      if (c.countsKept) {
        EXPECT_FALSE(unknown);
      }
      EXPECT_EQ(next, owed.size());
    }
    history->Stop();
  }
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
