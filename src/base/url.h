// URL text helpers shared by the HTTP router, the query parser, the
// authentication client, the update client and the cluster's key prefixes:
// hex digits, percent decoding and encoding in each flavour we need, scheme
// checks and blank trimming.
// Pure functions with no state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace quivane {

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int HexDigitValue(char c);

// Where the first "%" stands that is not followed by two hexadecimal digits,
// or npos when every "%" of `text` starts a well-formed escape.
std::size_t FindMalformedEscape(std::string_view text);

// Decodes a query component (application/x-www-form-urlencoded): "%XY" is
// the byte XY and "+" is a blank. nullopt on a malformed escape. The result
// may hold any byte, NUL and invalid UTF-8 included.
std::optional<std::string> PercentDecodeQuery(std::string_view text);

// Decodes a path: as PercentDecodeQuery, but "+" stays a "+".
std::optional<std::string> PercentDecodePath(std::string_view text);

// Escapes a clean path for a Location header: letters, digits, "/" and
// "-._~!$&'()*+,;=:@" stay, every other byte ("%" and "?" included) becomes
// "%XY" with upper-case digits.
std::string PercentEncodePath(std::string_view path);

// Escapes a path or query for an origin-form request line: as
// PercentEncodePath, but "?" stays too, and so does a "%" that starts a
// well-formed escape (so an escape already there is not escaped twice).
std::string PercentEncodeRequestTarget(std::string_view text);

// Encodes a form value (application/x-www-form-urlencoded): letters, digits
// and "-._~" stay, a blank becomes "+", every other byte "%XY" (upper case).
std::string PercentEncodeForm(std::string_view text);

// Escapes only the bytes of `special` as "%XY" (upper case); every other
// byte stays, so text without them comes back as it is.
std::string PercentEncodeOnly(std::string_view text, std::string_view special);

// The scheme of a URL in lower case: a letter, then letters, digits, "+",
// "-" or ".", up to the first ":". Empty when the URL has none.
std::string UrlScheme(std::string_view url);

// Whether `url` may stand as the target of an HTTP request: "*", an absolute
// path, or an absolute URI (a scheme and a colon) whose authority, when it
// has one, is well formed (digits only in the port; no blank, '"', '<', '>',
// '\\', '^', '`', '{', '|', '}' in the host); never a control character.
bool IsValidRequestUri(std::string_view url);

// `text` without its leading and trailing blanks (spaces and tabs), as
// HTTP header values are read.
std::string_view TrimBlanks(std::string_view text);

// `text` without its leading and trailing spaces (tabs are kept), as a
// typed answer on the terminal is read.
std::string_view TrimSpaces(std::string_view text);

// A listen address from "host:port": the host an IP address (IPv6 in
// brackets: "[::1]:9100"), "localhost" (127.0.0.1) or nothing (every
// interface: ":9100" listens on 0.0.0.0), the port 0 to 65535. The error
// says what is wrong ("missing port in address").
struct HostPort {
  std::string host;  // an IP address in text
  uint16_t port = 0;
};
Result<HostPort> SplitHostPort(std::string_view text);

}  // namespace quivane
