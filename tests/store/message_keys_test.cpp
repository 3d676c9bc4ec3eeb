// Key formats of the message store, the exact reading of subscription
// records, and the vacuum's bound at the edges of its digit range.
#include "store/message_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace quivane {
namespace {

// Message keys are the plain decimal save time, a space, then the type. Nothing is padded and a
// minus sign is kept, so text order matches time order only between times with the same number of
// digits.
TEST(QueueKeysTest, KeysHaveTheStoredLayout) {
  EXPECT_EQ(MessageKey(1700000000123456789, "news"), "1700000000123456789 news");
  EXPECT_EQ(MessageKey(-5, "x"), "-5 x");
  EXPECT_EQ(MessageKey(7, ""), "7 ");
  EXPECT_EQ(getSubscriptionKeySeparator("Quivane"), " &Quivane:");
  EXPECT_EQ(SubscriptionKey("Quivane", "news", "42"), "subscriptions:news &Quivane:42");
  EXPECT_EQ(SubscriptionKey("Quivane", "all", "A"), "subscriptions:all &Quivane:A");
  EXPECT_EQ(SubscriptionKeyPrefix("Quivane", "news"), "subscriptions:news &Quivane:");
}

// A key alone can be ambiguous, since types and ids may both contain the separator. Two rows share
// one key: with value "y" it belongs to type "news &Quivane:x", with value "x &Quivane:y" to type
// "news".
TEST(QueueKeysTest, SubscriberIdIsReadExactlyForItsOwnTypeOnly) {
  struct Case {
    const char* name;
    std::string type;  // the type looked up
    std::string key;
    std::string value;
    // nullopt means the record is not one of this type; an empty string is a real, empty id.
    std::optional<std::string> id;
  };
  const std::string sep = " &Quivane:";
  const Case cases[] = {
      {"plain", "news", "subscriptions:news" + sep + "42", "42", "42"},
      {"empty id", "news", "subscriptions:news" + sep, "", ""},
      {"id with the separator", "news", "subscriptions:news" + sep + "x" + sep + "y",
       "x" + sep + "y", "x" + sep + "y"},
      {"type with the separator, seen from the shorter type", "news",
       "subscriptions:news" + sep + "x" + sep + "y", "y", std::nullopt},
      {"type with the separator, seen from itself", "news" + sep + "x",
       "subscriptions:news" + sep + "x" + sep + "y", "y", "y"},
      {"empty id of a longer type", "news", "subscriptions:news" + sep + "x" + sep, "",
       std::nullopt},
      {"record without its id in the value", "news", "subscriptions:news" + sep + "old", "", "old"},
      {"other type sharing the start", "news", "subscriptions:news x" + sep + "1", "1",
       std::nullopt},
      {"other queue name", "news", "subscriptions:news &Other:1", "1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SubscriberIdOfRecord("Quivane", c.type, c.key, c.value), c.id) << c.name;
  }
}

// The bound ends in '!', the byte right after the space, so it sorts after every key saved at that
// nanosecond and before those of the next. Text comparison needs equal digit counts, hence no
// bound below nineteen digits.
TEST(QueueKeysTest, StaleBoundIsExactAndNeverLeavesTheNineteenDigitRange) {
  constexpr int64_t kNow = 1'700'000'000'000'000'000;
  constexpr int64_t kFirst19 = 1'000'000'000'000'000'000;  // 2001-09-09
  // 9223372036, the most whole seconds whose nanoseconds fit in int64_t.
  constexpr uint64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  struct Case {
    const char* name;
    int64_t now;
    uint64_t ttl;
    std::optional<std::string> key;
  };
  // From kNow, 700'000'000 seconds back lands exactly on kFirst19; one second more gives
  // 999999999000000000, eighteen digits, so nullopt. In the last row the subtraction leaves just
  // 854775807.
  const Case cases[] = {
      {"an hour", kNow, 3600, std::to_string(kNow - 3'600'000'000'000) + "!"},
      {"zero", kNow, 0, std::to_string(kNow) + "!"},
      {"bound exactly at 2001-09-09", kNow, 700'000'000, std::to_string(kFirst19) + "!"},
      {"bound a second before 2001-09-09", kNow, 700'000'001, std::nullopt},
      {"largest ttl that fits", kNow, kMaxSeconds, std::nullopt},
      {"ttl whose nanoseconds overflow", kNow, kMaxSeconds + 1, std::nullopt},
      {"largest unsigned ttl", kNow, std::numeric_limits<uint64_t>::max(), std::nullopt},
      {"clock before 2001", 5, 0, std::nullopt},
      {"clock at the end of the range", std::numeric_limits<int64_t>::max(), kMaxSeconds,
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LastStaleKey(c.now, c.ttl), c.key) << c.name;
  }
}

}  // namespace
}  // namespace quivane
