// The plain escaping of the envelopes and the event stream, byte for byte
// (the HTML-safe kind is checked through the authentication body).
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quivane {
namespace {

TEST(JsonTextTest, PlainEscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"\"\\/", R"(\"\\/)"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {std::string("\0\x01\x08\x0b\x0c\x1f", 6), R"(\u0000\u0001\u0008\u000b\u000c\u001f)"},
      // What the HTML-safe kind would change stays as it is.
      {"<a>&b\x7f", "<a>&b\x7f"},
      {"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80"},
      {"\"\"x\x01\x01", R"(\"\"x\u0001\u0001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("case: " + c.expected);
    std::string out = "{";  // appends after what is there
    AppendJsonEscaped(out, c.text);
    EXPECT_EQ(out, "{" + c.expected);
  }
}

}  // namespace
}  // namespace quivane
