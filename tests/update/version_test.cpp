// Tests of version parsing, ranking and the newer-than comparison, as tables
// of texts with what each must give.
#include "update/version.h"

#include <gtest/gtest.h>

#include "update/update_client.h"

namespace quivane {
namespace {

// Pins down how version texts become numbers and how those numbers decide an update. ParseVersion
// is checked first for its components, then for its exact error messages. The ranks that GetHash
// gives parsed versions come next, followed by IsNewer, which takes two texts and can therefore
// fail with the same parse errors. The tests share no state, and the tables carry the text into
// each failure message so that a broken row can be identified.
struct ParseCase {
  const char* text;
  int major, minor, patch;
  // Empty both for a text without extras and for one whose dot directly follows the "-", so
  // "1.2.3-.5" and "1.2.3" differ only in the number.
  const char* identifier;
  int number;
};

TEST(VersionTest, ParsesTheGivenComponents) {
  const ParseCase cases[] = {
      {"1.4.2", 1, 4, 2, "", 0},
      {"0.0.1-alpha.4", 0, 0, 1, "alpha", 4},
      {"2.0.0-beta.3", 2, 0, 0, "beta", 3},
      {"1.0.0-Beta.2", 1, 0, 0, "Beta", 2},  // letter case kept
      {"1.2.3.4", 1, 2, 3, "", 0},           // a fourth component is ignored
      {"1.2.3-beta.1.7", 1, 2, 3, "beta", 1},
      {"1.2.3-x-beta.4", 1, 2, 3, "beta", 4},  // the last piece is the extras part
      {"1.2.3-.5", 1, 2, 3, "", 5},            // an empty identifier is kept
      {"+7.007.127", 7, 7, 127, "", 0},        // sign and leading zeros
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseVersion(c.text);
    // A set error means failure. ASSERT leaves the whole test here, so the fields of a failed
    // parse are not compared and later rows do not run.
    ASSERT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(v.Major, c.major) << c.text;
    EXPECT_EQ(v.Minor, c.minor) << c.text;
    EXPECT_EQ(v.Patch, c.patch) << c.text;
    EXPECT_EQ(v.ExtrasIdentifier, c.identifier) << c.text;
    EXPECT_EQ(v.ExtrasNumber, c.number) << c.text;
  }
}

TEST(VersionTest, RefusesMalformedTextsNamingTheTextAndTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "parsing version component \"\": invalid syntax"},
      {"v1.2.3", "parsing version component \"v1\": invalid syntax"},
      {"1.2.3 ", "parsing version component \"3 \": invalid syntax"},
      {"1.x.3", "parsing version component \"x\": invalid syntax"},
      {"1.200.3", "parsing version component \"200\": value out of range"},
      {"1.2.99999999999999999999",
       "parsing version component \"99999999999999999999\": value out of range"},
      {"1.2.+", "parsing version component \"+\": invalid syntax"},
      // The extras part is converted first, so its error wins.
      {"1.x.3-beta.x", "parsing version component \"x\": invalid syntax"},
      {"1.2.3-beta.300", "parsing version component \"300\": value out of range"},
      {"1.2", "parsing version \"1.2\": fewer than three main components: invalid syntax"},
      {"1.2.3-beta", "parsing version \"1.2.3-beta\": extras part has no number: invalid syntax"},
      {"1.2.3-", "parsing version \"1.2.3-\": extras part has no number: invalid syntax"},
      // Every "-" splits before any conversion, so no component is negative.
      {"1.2.3-rc.-1", "parsing version \"1.2.3-rc.-1\": extras part has no number: invalid syntax"},
  };
  for (const auto& [text, want] : cases) {
    auto [v, err] = ParseVersion(text);
    ASSERT_TRUE(err) << "\"" << text << "\" parsed";
    EXPECT_EQ(err.text(), want) << "\"" << text << "\"";
  }
  // The component just in range on both sides.
  EXPECT_FALSE(ParseVersion("127.0.0-beta.+127").err);
  EXPECT_FALSE(ParseVersion("0.0.0").err);
}

TEST(VersionTest, RanksAsTheWeightedSum) {
  const std::pair<const char*, double> cases[] = {
      {"0.0.1-alpha.4", 2065020},
      {"0.0.1-beta.1", 2080768},
      {"0.0.1", 2096770},
      {"0.0.2-alpha.1", 4113022},
      {"1.0.0", 33038417794},
      {"1.0.0-rc.1", 33038417921},
      {"1.0.0-Beta.2", 33038401919},
      {"1.0.0-beta.2", 33038401919},
      {"1.0.0-ALPHA.0", 33038385536},
      {"0.0.127", 260193028},
      {"0.1.0", 260193028},
      {"127.127.127-rc.127", 4229171493253},
  };
  for (const auto& [text, want] : cases) {
    auto [v, err] = ParseVersion(text);
    ASSERT_FALSE(err) << text;
    EXPECT_EQ(v.GetHash(), want) << text;
  }
}

TEST(VersionTest, IsNewerOnlyWhenRankedStrictlyAbove) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  // Ties come from a part reaching 127 and filling the next weight: beta.127 adds 2 * 16129 + 127
  // * 127 = 48387, the same as the 3 * 16129 of a plain release. Both orders of that pair are
  // listed, since neither side may count as newer.
  const Case cases[] = {
      {"1.0.0", "1.0.0-beta.5", true},
      {"1.0.0-beta.5", "1.0.0-alpha.9", true},
      {"1.0.0-alpha.9", "1.0.0", false},
      {"1.0.0-rc.1", "1.0.0", true},
      {"0.0.2", "0.0.1-alpha.4", true},
      {"0.0.1-alpha.4", "0.0.1-alpha.4", false},  // equal is not newer
      {"0.0.1-alpha.3", "0.0.1-alpha.4", false},  // older
      {"0.1.0", "0.0.127", false},                // equal ranks
      {"1.0.0-beta.127", "1.0.0", false},
      {"1.0.0", "1.0.0-beta.127", false},
  };
  for (const auto& c : cases) {
    auto [newer, err] = LatestVersion{c.latest}.IsNewer(c.current);
    ASSERT_FALSE(err) << c.latest << " vs " << c.current;
    EXPECT_EQ(newer, c.newer) << c.latest << " vs " << c.current;
  }
}

// Both texts are bad in the first call, and the "x" in the message shows that the object's own
// text is reported before the argument.
TEST(VersionTest, IsNewerPassesParseErrorsUpNameFirst) {
  Result<bool> bothBad = LatestVersion{"x.1.1"}.IsNewer("y.1.1");
  EXPECT_FALSE(bothBad.value);
  EXPECT_EQ(bothBad.err.text(), "parsing version component \"x\": invalid syntax");
  // With a valid latest text, the argument's error comes through, and the value stays false
  // although 9 is a high major.
  Result<bool> currentBad = LatestVersion{"9.1.1"}.IsNewer("y.1.1");
  EXPECT_FALSE(currentBad.value);
  EXPECT_EQ(currentBad.err.text(), "parsing version component \"y\": invalid syntax");
  EXPECT_EQ(LatestVersion{""}.IsNewer("0.0.1").err.text(),
            "parsing version component \"\": invalid syntax");
}

}  // namespace
}  // namespace quivane
