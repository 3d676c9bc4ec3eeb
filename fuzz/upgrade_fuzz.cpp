// The upgrade checks on requests built from arbitrary header names and
// values, against a plain reading of the rules: every Connection header is
// searched for the "upgrade" token, every Upgrade header for "websocket",
// the method must be GET, some Sec-WebSocket-Version header must list "13",
// and the first Sec-WebSocket-Key must not be blank; the first rule broken
// decides the answer.
#include <boost/beast/http/field.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/http/http_connection.h"

namespace http = boost::beast::http;
using namespace quivane;
using namespace quivane::net;

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

bool ListsToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& [headerName, value] : headers) {
    if (!SameIgnoringCase(headerName, name)) continue;
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      if (SameIgnoringCase(Trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<net::UpgradeRefusal> Expected(std::string_view method, const Headers& headers) {
  const std::string kNotWebSocket = "the client is not using the websocket protocol: ";
  if (!ListsToken(headers, "Connection", "upgrade")) {
    return UpgradeRefusal{http::status::bad_request,
                          kNotWebSocket + "'upgrade' token not found in 'Connection' header"};
  }
  if (!ListsToken(headers, "Upgrade", "websocket")) {
    return UpgradeRefusal{http::status::bad_request,
                          kNotWebSocket + "'websocket' token not found in 'Upgrade' header"};
  }
  if (method != "GET") {
    return UpgradeRefusal{http::status::method_not_allowed,
                          kNotWebSocket + "request method is not GET"};
  }
  if (!ListsToken(headers, "Sec-WebSocket-Version", "13")) {
    return UpgradeRefusal{http::status::bad_request,
                          "unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  for (const auto& [name, value] : headers) {
    if (!SameIgnoringCase(name, "Sec-WebSocket-Key")) continue;
    if (!Trim(value).empty()) return std::nullopt;
    break;
  }
  return UpgradeRefusal{
      http::status::bad_request,
      "not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"};
}

// Lines of the input; a line's first ":" divides name and value. Short
// names stand for the headers that matter, so the fuzzer meets them.
std::string ExpandName(std::string_view name) {
  if (name == "C") return "Connection";
  if (name == "U") return "Upgrade";
  if (name == "V") return "Sec-WebSocket-Version";
  if (name == "K") return "sec-websocket-key";
  return std::string(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t eol = input.find('\n');
  std::string_view method = input.substr(0, eol);
  if (method.empty()) return 0;
  Headers headers;
  while (eol != std::string_view::npos) {
    input.remove_prefix(eol + 1);
    eol = input.find('\n');
    std::string_view line = input.substr(0, eol);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    headers.emplace_back(ExpandName(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  net::HttpRequest request;
  try {
    request.method_string(method);
    for (const auto& [name, value] : headers) request.insert(name, value);
  } catch (const std::exception&) {
    return 0;  // a name or method the field container refuses
  }
  std::optional<net::UpgradeRefusal> expected = Expected(request.method_string(), headers);
  std::optional<net::UpgradeRefusal> actual = net::CheckUpgradeRequest(request);
  FUZZ_CHECK(expected.has_value() == actual.has_value());
  if (actual) {
    FUZZ_CHECK(actual->status == expected->status);
    FUZZ_CHECK(actual->reason == expected->reason);
  }
  return 0;
}
