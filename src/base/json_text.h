// JSON string bodies written by hand, so that the bytes sent (envelopes, the
// authentication body) are the same on every build and do not depend on a
// library's escaping. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quivane {

enum class JsonEscaping {
  // For text known to be valid UTF-8: `"` and `\` get a backslash before
  // them; line feed, carriage return and tab are `\n`, `\r`, `\t`; every
  // other byte below 0x20 is `\u00xx` with lowercase hexadecimal digits; all
  // other bytes, DEL and multi-byte characters included, as they are.
  kPlain,
  // For text from outside, as kPlain and besides:
  //  - `<`, `>` and `&` are `\u00xx`, so the text is safe inside HTML too;
  //  - U+2028 and U+2029 are `\u2028` and `\u2029` (JavaScript line ends);
  //  - invalid UTF-8 is replaced per byte: every byte that does not begin a
  //    complete, well-formed sequence (base/utf8) becomes one `\ufffd`, and
  //    reading goes on at the next byte. A truncated "\xe2\x82" thus gives two.
  kHtmlSafe,
};

// Appends `text` to `out` as the body of a JSON string (without the quotation
// marks), escaped as `escaping` says.
void AppendJsonEscaped(std::string& out, std::string_view text,
                       JsonEscaping escaping = JsonEscaping::kPlain);

}  // namespace quivane
