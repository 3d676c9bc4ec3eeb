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

namespace quivane::net {

// One name and its value, both decoded.
using QueryParameter = std::pair<std::string, std::string>;

// Every parameter of a raw query (the part after "?", without it), in order
// of appearance, repeated names included. The query is split at every "&"
// and every ";"; empty pieces are skipped; a piece is divided at its first
// "=" into name and value (no "=": the empty value), each decoded by
// PercentDecodeQuery ("+" is a blank); a piece whose name or value holds a
// malformed escape is dropped, the others are kept.
std::vector<QueryParameter> ParseQuery(std::string_view rawQuery);

// The first value of each distinct name of a raw query, as above.
std::map<std::string, std::string> FirstQueryValues(std::string_view rawQuery);

// The first value of `name` in a raw query, or nullopt when the name is absent.
std::optional<std::string> FirstQueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace quivane::net
