// Query-string parsing: splitting, percent-decoding, first value per name.
#include "net/query.h"

#include "base/url.h"

namespace quivane::net {
namespace {

// Calls `visit(name, value)` for every well-formed piece, in order.
template <typename Visit>
void ForEachParameter(std::string_view rawQuery, Visit visit) {
  while (!rawQuery.empty()) {
    std::size_t end = rawQuery.find_first_of("&;");
    std::string_view piece = rawQuery.substr(0, end);
    // Without a separator the piece was the whole rest, and emptying the view ends the loop.
    // Otherwise it moves past the separator, which keeps npos + 1 from wrapping to 0.
    rawQuery = end == std::string_view::npos ? std::string_view() : rawQuery.substr(end + 1);
    if (piece.empty()) continue;
    // Later "=" signs belong to the value: "a=b=c" gives "a" and "b=c".
    std::size_t equals = piece.find('=');
    std::string_view rawName = piece.substr(0, equals);
    std::string_view rawValue =
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    // Decoding comes after the splitting, so an escaped "&" (%26) or "=" (%3D) is data and divides
    // nothing.
    auto name = PercentDecodeQuery(rawName);
    auto value = PercentDecodeQuery(rawValue);
    if (!name || !value) continue;
    visit(std::move(*name), std::move(*value));
  }
}

}  // namespace

std::vector<QueryParameter> ParseQuery(std::string_view rawQuery) {
  std::vector<QueryParameter> parameters;
  ForEachParameter(rawQuery, [&](std::string name, std::string value) {
    parameters.emplace_back(std::move(name), std::move(value));
  });
  return parameters;
}

std::map<std::string, std::string> FirstQueryValues(std::string_view rawQuery) {
  std::map<std::string, std::string> values;
  // emplace keeps what is there, so the first value of a name wins.
  ForEachParameter(rawQuery, [&](std::string name, std::string value) {
    values.emplace(std::move(name), std::move(value));
  });
  return values;
}

std::optional<std::string> FirstQueryValue(std::string_view rawQuery, std::string_view name) {
  std::optional<std::string> found;
  ForEachParameter(rawQuery, [&](std::string n, std::string value) {
    // The visit cannot stop the loop, so later pieces are still decoded, and the test on found
    // keeps them from replacing the first value. The comparison is with the decoded name, so
    // callers pass name unescaped.
    if (!found && n == name) found = std::move(value);
  });
  return found;
}

}  // namespace quivane::net
