// The JSON object posted by the gate, byte for byte: member order, escapes,
// and the replacement of invalid UTF-8.
#include "net/auth/auth_json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quivane::net {
namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

TEST(AuthJsonTest, EncodesStringsByteForByte) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0b\x0c\x1f", 6), R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\x7f", "\"\x7f\""},
      // Valid characters of two, three and four bytes stay as they are.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      // Invalid UTF-8: one replacement per byte that begins no valid sequence.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\x80\xbf", R"("\ufffd\ufffd")"},                      // lone continuation bytes
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong, four bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},    // truncated at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},  // truncated before ASCII
      {"\xc3<", R"("\ufffd\u003c")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("case: " + c.expected);
    EXPECT_EQ(Quoted(c.text), c.expected);
  }
}

TEST(AuthJsonTest, ObjectHasMembersInByteOrderWithoutWhitespace) {
  EXPECT_EQ(EncodeJsonObject({}), "{}");
  std::map<std::string, std::string> members{
      {"subscriberId", "a1"}, {"group", "x"}, {"Z", ""}, {"\xc3\xa9", "e"}, {"", "empty"}};
  // Upper case before lower case, and bytes above 0x7f after everything else.
  EXPECT_EQ(EncodeJsonObject(members),
            "{\"\":\"empty\",\"Z\":\"\",\"group\":\"x\",\"subscriberId\":\"a1\","
            "\"\xc3\xa9\":\"e\"}");
}

}  // namespace
}  // namespace quivane::net
