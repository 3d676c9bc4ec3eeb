// Query-string parsing for the request handlers: the authentication gate
// posts the first value of every name, the subscribe endpoint reads its
// subscriberId. Pure functions; any thread may call them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quivane::server {

// One name and its value, both decoded.
using QueryParameter = std::pair<std::string, std::string>;

// Decodes one query component: "%XY" (two hexadecimal digits, either case)
// is the byte XY and "+" is a blank. Returns nullopt when a "%" is not
// followed by two hexadecimal digits. The result may hold any byte, NUL and
// invalid UTF-8 included.
std::optional<std::string> QueryUnescape(std::string_view text);

// The same, with "+" kept as it is unless `plusIsBlank` (paths keep it).
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank);

// Every parameter of a raw query (the part after "?", without it), in order
// of appearance, repeated names included. The query is split at every "&"
// and every ";"; empty pieces are skipped; a piece is divided at its first
// "=" into name and value (no "=": the empty value); a piece whose name or
// value holds a malformed escape is dropped, the others are kept.
std::vector<QueryParameter> ParseQuery(std::string_view rawQuery);

// The first value of each distinct name of a raw query, as above.
std::map<std::string, std::string> FirstQueryValues(std::string_view rawQuery);

// The first value of `name` in a raw query, or nullopt when the name is absent.
std::optional<std::string> FirstQueryValue(std::string_view rawQuery,
                                           std::string_view name);

}  // namespace quivane::server
