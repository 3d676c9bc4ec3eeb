// The command-line value readers, on the texts the user may type. Each table
// row prints its input when it fails.
#include "app/flag_values.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace quivane {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A prefix picks the base, and a bare leading zero means base eight. 0x1f90 is 4096 + 3840 + 144 =
// 8080, and 017620 is 4096 + 3584 + 384 + 16, the same number.
TEST(FlagValuesTest, UnsignedIntegersReadBasePrefixes) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;  // nullopt: an error
  };
  // The largest 64-bit value is accepted in decimal and in hex; one more is an error and must not
  // wrap to 0. Signs, spaces, underscores and trailing letters are refused, as is a prefix with no
  // digits after it.
  const Case cases[] = {
      {"8080", 8080},
      {"0", 0},
      {"00", 0},
      {"0x1f90", 8080},
      {"0X1F90", 8080},
      {"0o17620", 8080},
      {"017620", 8080},
      {"0b1111110010000", 8080},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"0xffffffffffffffff", std::numeric_limits<uint64_t>::max()},
      {"70000", 70000},         // no port range here; the listener refuses it
      {"08080", std::nullopt},  // 8 is no digit of base eight
      {"18446744073709551616", std::nullopt},
      {"0x", std::nullopt},
      {"0b2", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1_000", std::nullopt},
      {"12ab", std::nullopt},
  };
  for (const Case& c : cases) {
    // An error that tests true means the text was refused; the value is compared only for accepted
    // texts.
    auto [value, err] = ParseUint64(c.text);
    if (c.want) {
      EXPECT_FALSE(err) << c.text << ": " << err.text();
      EXPECT_EQ(value, *c.want) << c.text;
    } else {
      EXPECT_TRUE(err) << c.text << " gave " << value;
    }
  }
}

TEST(FlagValuesTest, DurationsNeedUnitsUnlessZero) {
  struct Case {
    const char* text;
    std::optional<nanoseconds> want;
  };
  // Parts add up, so 1h30m is 90 minutes, and the sign covers the whole text. The microsecond unit
  // has three spellings: us, the micro sign (C2 B5) and the Greek mu (CE BC). The limits are those
  // of a signed 64-bit count of nanoseconds, so the negative side reaches one further than the
  // positive one.
  const Case cases[] = {
      {"100ms", milliseconds(100)},
      {"1.5s", milliseconds(1500)},
      {"1h30m", minutes(90)},
      {"-2s", seconds(-2)},
      {"+2s", seconds(2)},
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1us", nanoseconds(1000)},
      {"1\xC2\xB5s", nanoseconds(1000)},
      {"1\xCE\xBCs", nanoseconds(1000)},
      {"1h1m1s1ms1us1ns", hours(1) + minutes(1) + seconds(1) + milliseconds(1) + nanoseconds(1001)},
      {"0.1h", minutes(6)},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-2562047h47m16.854775808s", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"2562047h47m16.854775808s", std::nullopt},  // one past the largest
      {"100", std::nullopt},                       // a number without a unit
      {"1", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".s", std::nullopt},
      {"1d", std::nullopt},
      {"1 s", std::nullopt},
      {"s", std::nullopt},
      {"1.5", std::nullopt},
      {"9999999999999999999h", std::nullopt},
  };
  for (const Case& c : cases) {
    auto [value, err] = ParseDuration(c.text);
    if (c.want) {
      EXPECT_FALSE(err) << c.text << ": " << err.text();
      // Plain counts are compared so that a failure prints nanoseconds as numbers.
      EXPECT_EQ(value.count(), c.want->count()) << c.text;
    } else {
      EXPECT_TRUE(err) << c.text << " gave " << value.count();
    }
  }
}

TEST(FlagValuesTest, DurationErrorsNameTheText) {
  // Three separate failures: a number with nothing after it, a number with an unknown unit, and a
  // text with no number at all. Each message quotes the whole input.
  EXPECT_EQ(ParseDuration("100").err.text(), "missing unit in duration \"100\"");
  EXPECT_EQ(ParseDuration("1d").err.text(), "unknown unit \"d\" in duration \"1d\"");
  EXPECT_EQ(ParseDuration("x").err.text(), "invalid duration \"x\"");
}

TEST(FlagValuesTest, BooleansTakeTheTwelveWordsOnly) {
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto [value, err] = ParseBool(text);
    EXPECT_FALSE(err) << text;
    EXPECT_TRUE(value) << text;
  }
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto [value, err] = ParseBool(text);
    EXPECT_FALSE(err) << text;
    EXPECT_FALSE(value) << text;
  }
  // Case matters beyond the listed spellings, so tRUE is refused, and surrounding space is not
  // trimmed.
  for (const char* text : {"", "yes", "on", "tRUE", "2", " true", "no"}) {
    EXPECT_TRUE(ParseBool(text).err) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace quivane
