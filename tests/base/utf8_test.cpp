// The UTF-8 check that decides whether a message goes out as text: the
// boundaries of each sequence length, every way a sequence can be broken, at
// every position around the sixteen-byte ASCII steps, and random bytes
// against Beast's checker as an independent judge.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include <random>
#include <string>

namespace quivane {
namespace {

TEST(Utf8Test, AcceptsWellFormedTextAndRefusesEveryBrokenSequence) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII with NUL and DEL", std::string("a\0b\x7f", 4), true},
      {"U+0080 and U+07FF", "\xC2\x80\xDF\xBF", true},
      {"U+0800 and U+FFFF", "\xE0\xA0\x80\xEF\xBF\xBF", true},
      {"U+D7FF and U+E000, around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", true},
      {"U+10000 and U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
      {"lone continuation byte", "a\x80", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong two bytes, C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x9F\xBF", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF", "\xFF", false},
      {"cut short at the end", "abc\xE2\x82", false},
      {"cut short before ASCII", "\xE2\x82z", false},
      {"four-byte lead with two continuations", "\xF0\x9F\x98z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
    // And wherever it falls within or after runs of ASCII.
    for (size_t before : {1, 7, 15, 16, 17, 31, 33}) {
      for (size_t after : {0, 1, 15, 16, 40}) {
        std::string text = std::string(before, 'x') + c.bytes + std::string(after, 'y');
        EXPECT_EQ(IsValidUtf8(text), c.valid) << before << " before, " << after << " after";
      }
    }
  }
}

TEST(Utf8Test, AgreesWithBeastOnRandomBytes) {
  // Mostly ASCII with lead and continuation bytes mixed in, so that valid
  // and broken sequences both come up often.
  const unsigned char alphabet[] = {'a',  ' ',  '{',  0x7F, 0x80, 0x8F, 0x90,
                                    0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                    0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5};
  std::mt19937 random(20261216);
  int valid = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text(random() % 40, '\0');
    for (char& c : text) {
      c = random() % 3 == 0 ? static_cast<char>(alphabet[random() % sizeof(alphabet)]) : 'a';
    }
    const bool expected = boost::beast::websocket::detail::check_utf8(text.data(), text.size());
    ASSERT_EQ(IsValidUtf8(text), expected) << ::testing::PrintToString(text);
    valid += expected;
  }
  // Both outcomes were exercised.
  EXPECT_GT(valid, 1000);
  EXPECT_LT(valid, 199000);
}

}  // namespace
}  // namespace quivane
