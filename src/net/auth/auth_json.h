// The JSON form of the authentication data posted by the gate: an object of
// text members, written byte for byte the same way every time, so the
// authentication service sees a stable body. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quivane::net {

// Appends `text` to `out` as a JSON string, quotation marks included:
//  - `"` and `\` get a backslash before them; line feed, carriage return and
//    tab are `\n`, `\r`, `\t`;
//  - every other byte below 0x20, and `<`, `>`, `&`, are `\u00xx` with
//    lowercase hexadecimal digits, so the body is safe inside HTML too;
//  - U+2028 and U+2029 are `\u2028` and `\u2029` (JavaScript line ends);
//  - invalid UTF-8 is replaced per byte: every byte that does not begin a
//    complete, well-formed sequence (RFC 3629: no overlong forms, no
//    surrogates, nothing above U+10FFFF) becomes one `\ufffd`, and reading
//    goes on at the next byte. A truncated "\xe2\x82" thus gives two.
//  - all other bytes, DEL and valid multi-byte characters included, as is.
void AppendJsonString(std::string& out, std::string_view text);

// The object of `members` with no whitespace, members in ascending byte
// order of their names (the map's order); "{}" when empty. Throws only
// std::bad_alloc.
std::string EncodeJsonObject(const std::map<std::string, std::string>& members);

}  // namespace quivane::net
