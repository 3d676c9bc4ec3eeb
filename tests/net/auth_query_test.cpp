// Query parsing: splitting at "&" and ";", decoding, dropped pieces, and the
// first value of a repeated name.
#include "net/query.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quivane::net {
namespace {

TEST(QueryTest, ParsesPiecesInOrder) {
  struct Case {
    std::string raw;
    std::vector<QueryParameter> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"&&;;", {}},
      {"a=1&b=2;c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"flag&=v&x=", {{"flag", ""}, {"", "v"}, {"x", ""}}},
      {"k=a=b", {{"k", "a=b"}}},  // only the first "=" divides
      {"a+b=c+d%20e%2B", {{"a b", "c d e+"}}},
      {"%41%6a=%3c%3E", {{"Aj", "<>"}}},
      {"n=%00%ff", {{"n", std::string("\0\xff", 2)}}},
      // A malformed escape in name or value drops that piece only.
      {"a=%zz&b=1&c%4=2&d=%4&e=%&f=ok", {{"b", "1"}, {"f", "ok"}}},
      {"%g1=1&x=%1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("query: " + c.raw);
    EXPECT_EQ(ParseQuery(c.raw), c.expected);
  }
}

TEST(QueryTest, FirstValueOfARepeatedNameWins) {
  const std::string raw = "subscriberId=a1&group=x&subscriberId=b2;group=y&bad=%x&subscriberId=c3";
  std::map<std::string, std::string> expected{{"group", "x"}, {"subscriberId", "a1"}};
  EXPECT_EQ(FirstQueryValues(raw), expected);
  EXPECT_EQ(FirstQueryValue(raw, "subscriberId"), "a1");
  EXPECT_EQ(FirstQueryValue(raw, "missing"), std::nullopt);
  // A dropped piece does not count as the first value.
  EXPECT_EQ(FirstQueryValue("id=%zz&id=2", "id"), "2");
  EXPECT_EQ(FirstQueryValue("id", "id"), "");
}

}  // namespace
}  // namespace quivane::net
