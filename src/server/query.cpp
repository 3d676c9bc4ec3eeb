// Query-string parsing: splitting, percent-decoding, first value per name.
#include "server/query.h"

namespace quivane::server {
namespace {

// Turns a raw query into decoded name and value pairs. ForEachParameter cuts the text into pieces
// and decodes each half through QueryUnescape and PercentDecode; ParseQuery, FirstQueryValues and
// FirstQueryValue differ only in what their visitor keeps. HexValue reports a character that is no
// hexadecimal digit as -1, which makes the decoding fail and the piece drop out.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls `visit(name, value)` for every well-formed piece, in order.
template <typename Visit>
void ForEachParameter(std::string_view rawQuery, Visit visit) {
  while (!rawQuery.empty()) {
    std::size_t end = rawQuery.find_first_of("&;");
    std::string_view piece = rawQuery.substr(0, end);
    // The last piece needs its own case: npos + 1 wraps to 0, so the same text would be parsed
    // forever.
    rawQuery = end == std::string_view::npos ? std::string_view() : rawQuery.substr(end + 1);
    if (piece.empty()) continue;
    std::size_t equals = piece.find('=');
    std::string_view rawName = piece.substr(0, equals);
    std::string_view rawValue =
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    // Decoding comes after splitting, so an escaped separator stays data: "a%26b=1" gives the name
    // "a&b".
    auto name = QueryUnescape(rawName);
    auto value = QueryUnescape(rawValue);
    if (!name || !value) continue;
    visit(std::move(*name), std::move(*value));
  }
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view text) {
  return PercentDecode(text, /*plusIsBlank=*/true);
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusIsBlank) {
      decoded.push_back(' ');
    } else if (c == '%') {
      // i is below the size here, so the subtraction cannot wrap; "%4" leaves 2 characters and is
      // refused before the reads below could pass the end.
      if (text.size() - i < 3) return std::nullopt;
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // For "%4a" this is 4 * 16 + 10 = 74, the letter J.
      decoded.push_back(static_cast<char>(high * 16 + low));
      // Skips the two digits, and the loop's own step skips the "%". Output is not decoded again:
      // "%2541" becomes "%41".
      i += 2;
    } else {
      decoded.push_back(c);
    }
  }
  return decoded;
}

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

std::optional<std::string> FirstQueryValue(std::string_view rawQuery,
                                           std::string_view name) {
  std::optional<std::string> found;
  ForEachParameter(rawQuery, [&](std::string n, std::string value) {
    // The name is compared decoded, so "%61=1" matches "a". The walk goes on after a match, and
    // `!found` keeps later duplicates from replacing it.
    if (!found && n == name) found = std::move(value);
  });
  return found;
}

}  // namespace quivane::server
