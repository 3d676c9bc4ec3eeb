// URL text helpers, one table per flavour: the cases are the bytes where the
// flavours differ ("+", "?", "%", blanks, NUL, non-ASCII), since mixing two
// flavours up is the likely fault.
#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quivane {
namespace {

using namespace std::string_literals;

// What FindMalformedEscape returns when there is no broken escape.
constexpr auto kNone = std::string_view::npos;

TEST(UrlTest, HexDigitValue) {
  // Besides the ends of the digit ranges, the table takes the characters just outside them: '/'
  // and ':' around 0-9, '@' and 'G' around A-F, '`' and 'g' around a-f. '\xff' is negative where
  // char is signed, so a table indexed by plain char would be read out of bounds.
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10},  {'f', 15},   {'A', 10},
                                        {'F', 15}, {'g', -1}, {'G', -1},  {'/', -1},   {':', -1},
                                        {'@', -1}, {'`', -1}, {'\0', -1}, {'\xff', -1}};
  for (const auto& [c, want] : cases) EXPECT_EQ(HexDigitValue(c), want) << int(c);
}

TEST(UrlTest, PercentDecodeByFlavour) {
  // The strings are std::string because one row starts with a NUL, which would end a const char*
  // early. nullopt means the whole text is refused, with no partly decoded result.
  struct Case {
    std::string text;
    std::optional<std::string> query;  // PercentDecodeQuery
    std::optional<std::string> path;   // PercentDecodePath
    size_t malformedAt;                // FindMalformedEscape
  };
  // The offset is that of the '%' opening the first bad escape: in "%41%zz%" the good %41 fills 0
  // to 2, so 3 is reported and the last '%' is not. Only the query flavour turns '+' into a blank.
  const Case cases[] = {
      {"", "", "", kNone},
      {"plain", "plain", "plain", kNone},
      {"a+b", "a b", "a+b", kNone},
      {"a%2Bb", "a+b", "a+b", kNone},
      {"%41%62%7e%7E", "Ab~~", "Ab~~", kNone},
      {"%00x", "\0x"s, "\0x"s, kNone},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9", kNone},
      {"%2541", "%41", "%41", kNone},  // decoded once only
      {"%", std::nullopt, std::nullopt, 0},
      {"a%4", std::nullopt, std::nullopt, 1},
      {"a%4g", std::nullopt, std::nullopt, 1},
      {"%41%zz%", std::nullopt, std::nullopt, 3},
      {"+%", std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PercentDecodeQuery(c.text), c.query);
    EXPECT_EQ(PercentDecodePath(c.text), c.path);
    EXPECT_EQ(FindMalformedEscape(c.text), c.malformedAt);
  }
}

TEST(UrlTest, PercentEncodeByFlavour) {
  struct Case {
    std::string text;
    const char* path;    // PercentEncodePath
    const char* target;  // PercentEncodeRequestTarget
    const char* form;    // PercentEncodeForm
  };
  // The request target keeps a '%' only when two hex digits follow: "%41" passes unchanged, while
  // both '%' of "%4g%" become %25, giving "%254g%25". The form flavour also escapes the
  // punctuation that the other two leave alone.
  const Case cases[] = {
      {"aZ09", "aZ09", "aZ09", "aZ09"},
      {"-._~", "-._~", "-._~", "-._~"},
      {"/!$&'()*+,;=:@", "/!$&'()*+,;=:@", "/!$&'()*+,;=:@",
       "%2F%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40"},
      {"a b", "a%20b", "a%20b", "a+b"},
      {"?#", "%3F%23", "?%23", "%3F%23"},
      {"%41", "%2541", "%41", "%2541"},  // an escape is kept by the request line only
      {"%4g%", "%254g%25", "%254g%25", "%254g%25"},
      {"\0\t\x7f"s, "%00%09%7F", "%00%09%7F", "%00%09%7F"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PercentEncodePath(c.text), c.path);
    EXPECT_EQ(PercentEncodeRequestTarget(c.text), c.target);
    EXPECT_EQ(PercentEncodeForm(c.text), c.form);
  }
}

TEST(UrlTest, EncodeOnlyEscapesTheBytesNamedAndNothingElse) {
  EXPECT_EQ(PercentEncodeOnly("quivane", ":%"), "quivane");
  EXPECT_EQ(PercentEncodeOnly("a:b%c{d}/ e", ":%"), "a%3Ab%25c{d}/ e");
  // '%' is not in the set here, so the %7B already present passes through and looks the same as
  // the escaped '{'. Text that has to decode back to its original needs '%' in the set, as above.
  EXPECT_EQ(PercentEncodeOnly("%7B{x}:", "{}"), "%7B%7Bx%7D:");
  EXPECT_EQ(PercentEncodeOnly("", ":%"), "");
}

TEST(UrlTest, SchemeAndRequestUri) {
  struct Case {
    const char* url;
    const char* scheme;
    bool validRequestUri;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/auth", "http", true},
      {"HTTPS://h/x", "https", true},
      {"svn+ssh.1-x://h", "svn+ssh.1-x", true},
      {"mailto:someone", "mailto", true},  // no authority to check
      {"http://u:p@[::1]:80/x?a#b", "http", true},
      {"http://[::1]", "http", true},
      {"http://h:", "http", true},  // an empty port is well formed
      {"/auth", "", true},
      {"*", "", true},
      {"", "", false},
      {"auth", "", false},
      {":x", "", false},
      {"1http://h", "", false},
      {"ht_tp://h", "", false},
      {"http://h:8a/", "http", false},
      {"http://[::1/", "http", false},
      {"http://[::1]x", "http", false},
      {"http://h{/", "http", false},
      {"http://a b/", "http", false},
      {"http://h/\x01", "http", false},
      {"/a\x7f", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UrlScheme(c.url), c.scheme);
    EXPECT_EQ(IsValidRequestUri(c.url), c.validRequestUri);
  }
}

TEST(UrlTest, Trimming) {
  struct Case {
    const char* text;
    const char* blanks;  // TrimBlanks
    const char* spaces;  // TrimSpaces
  };
  // Both trim the ends only. TrimBlanks removes spaces and tabs, TrimSpaces spaces alone, so " \t
  // " becomes empty under the first and a tab under the second; line breaks stay under both.
  const Case cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {" \t ", "", "\t"},
      {" a b ", "a b", "a b"},
      {"\tkey\t", "key", "\tkey\t"},
      {"\r\nx\n", "\r\nx\n", "\r\nx\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TrimBlanks(c.text), c.blanks);
    EXPECT_EQ(TrimSpaces(c.text), c.spaces);
  }
}

// The --metricsaddr forms: what listens where, and why a bad one is refused.
TEST(UrlTest, SplitHostPort) {
  struct Case {
    std::string text;
    std::string host;  // empty: refused
    uint16_t port;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100, ""},
      {"localhost:9100", "127.0.0.1", 9100, ""},
      {":9100", "0.0.0.0", 9100, ""},
      {"[::1]:0", "::1", 0, ""},
      {"0.0.0.0:65535", "0.0.0.0", 65535, ""},
      {"127.0.0.1", "", 0, "missing port in address"},
      {"::1:9100", "", 0, "an IPv6 address goes in brackets: [::1]:9100"},
      {"[127.0.0.1]:9100", "", 0, "\"127.0.0.1\" is not an IPv6 address"},
      {"127.0.0.1:65536", "", 0, "invalid port \"65536\""},
      {"127.0.0.1:-1", "", 0, "invalid port \"-1\""},
      {"127.0.0.1:", "", 0, "invalid port \"\""},
      {"example.com:9100", "", 0, "\"example.com\" is not an IP address"},
  };
  for (const Case& c : cases) {
    auto [where, err] = SplitHostPort(c.text);
    EXPECT_EQ(err.text(), c.error) << c.text;
    // For a refused address only the error text is compared; the host and port in its row are
    // fillers.
    if (c.error.empty()) {
      EXPECT_EQ(where.host, c.host) << c.text;
      EXPECT_EQ(where.port, c.port) << c.text;
    }
  }
}

}  // namespace
}  // namespace quivane
