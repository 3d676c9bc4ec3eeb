// The JSON form of the authentication data posted by the gate: an object of
// text members, written byte for byte the same way every time, so the
// authentication service sees a stable body. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quivane::net {

// Appends `text` to `out` as a JSON string, quotation marks included,
// escaped the HTML-safe way (JsonEscaping::kHtmlSafe in base/json_text.h):
// `<`, `>`, `&`, U+2028 and U+2029 escaped, invalid UTF-8 replaced per byte
// by `\ufffd`, so any query text gives a valid, stable body.
void AppendJsonString(std::string& out, std::string_view text);

// The object of `members` with no whitespace, members in ascending byte
// order of their names (the map's order); "{}" when empty. Throws only
// std::bad_alloc.
std::string EncodeJsonObject(const std::map<std::string, std::string>& members);

}  // namespace quivane::net
