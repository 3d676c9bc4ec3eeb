// Client-supplied values in log lines: cut at a bound with the full size
// noted, and nothing in them can end or forge a line.
#include "base/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quivane {
namespace {

TEST(LogTextTest, EscapesLineBreakingBytesAndCutsLongValues) {
  struct Case {
    const char* name;
    std::string text;
    std::string logged;
  };
  // The bound is 256 bytes, not characters: a text of exactly this size passes unchanged.
  const std::string a256(256, 'a');
  // Some literals are split because a following "b" would be read as part of the hex escape. In
  // the last row, 255 letters and a two-byte character make 257 bytes; keeping that character
  // would pass 256, so the cut falls before it and the note gives the full 257.
  const Case cases[] = {
      {"plain text as it is", "news/uk {\"t\": \"\\u00e9\"} caf\xC3\xA9",
       "news/uk {\"t\": \"\\u00e9\"} caf\xC3\xA9"},
      {"a forged line", "id\n2026/12/16 02:00:00 Starting server",
       "id\\n2026/12/16 02:00:00 Starting server"},
      {"carriage return, tab", "a\rb\tc", "a\\rb\\tc"},
      {"other control bytes", std::string("\0\x1b[2J\x7f", 6), "\\x00\\x1b[2J\\x7f"},
      {"bytes that are not UTF-8", "\xFF\xFE ok \xC3", "\\xff\\xfe ok \\xc3"},
      {"next line, a C1 control",
       "a\xC2\x85"
       "b",
       "a\\u0085b"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\u2028b\\u2029"},
      {"exactly at the bound", a256, a256},
      {"past the bound", std::string(1048576, 'a'), a256 + "\xE2\x80\xA6(1048576 bytes)"},
      {"cut before a character that would cross the bound", std::string(255, 'a') + "\xC3\xA9",
       std::string(255, 'a') + "\xE2\x80\xA6(257 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The size in the note counts the client's bytes, before any escaping or cutting.
    EXPECT_EQ(ClientText(c.text), c.logged);
  }
}

}  // namespace
}  // namespace quivane
