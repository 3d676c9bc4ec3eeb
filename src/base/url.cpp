// URL text helpers. Each flavour keeps the exact byte rules of the place it
// serves: a redirect, a request line and a form are escaped differently.
#include "base/url.h"

#include <boost/asio/ip/address.hpp>

#include <cctype>

namespace quivane {
namespace {

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The bytes that stand for themselves in a path of a Location header and of
// a request line, besides letters and digits.
constexpr std::string_view kPathPunctuation = "/-._~!$&'()*+,;=:@";

bool IsAsciiLetterOrDigit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The bound is tested first, so both digits are read only when they exist. In "%4" at i = 0, 2 < 2
// fails and the escape counts as malformed.
bool StartsEscape(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && text[i] == '%' && HexDigitValue(text[i + 1]) >= 0 &&
         HexDigitValue(text[i + 2]) >= 0;
}

// Taking the byte as unsigned keeps c >> 4 between 0 and 15, inside the digit table. Byte 0xC3
// gives "%C3".
void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHexDigits[c >> 4]);
  out.push_back(kUpperHexDigits[c & 0xF]);
}

// One pass, and decoded bytes are not looked at again: "%2541" becomes "%41", not "A". The output
// cannot outgrow the input, so one reserve is enough.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusIsBlank) {
      decoded.push_back(' ');
    } else if (c == '%') {
      if (!StartsEscape(text, i)) return std::nullopt;
      decoded.push_back(
          static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      decoded.push_back(c);
    }
  }
  return decoded;
}

std::string_view Trim(std::string_view text, std::string_view blanks) {
  std::size_t first = text.find_first_not_of(blanks);
  // Nothing but blanks: an empty view at the end of the text, still pointing into the caller's
  // bytes.
  if (first == std::string_view::npos) return text.substr(text.size());
  // A non-blank byte exists here, so the second search cannot fail. For " ab " first is 1 and the
  // last is 2, which gives length 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t FindMalformedEscape(std::string_view text) {
  // Resuming one byte on is enough, since the two digits just checked cannot be "%" themselves.
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (!StartsEscape(text, i)) return i;
  }
  return std::string_view::npos;
}

std::optional<std::string> PercentDecodeQuery(std::string_view text) {
  return PercentDecode(text, /*plusIsBlank=*/true);
}

std::optional<std::string> PercentDecodePath(std::string_view text) {
  return PercentDecode(text, /*plusIsBlank=*/false);
}

// Works on bytes, not characters: an "é" in UTF-8 comes out as "%C3%A9".
std::string PercentEncodePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (IsAsciiLetterOrDigit(c) ||
        kPathPunctuation.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string PercentEncodeRequestTarget(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // In "a%20b%" the first "%" stays because 20 follows it, while the last becomes "%25".
    bool plain = IsAsciiLetterOrDigit(c) ||
                 kPathPunctuation.find(static_cast<char>(c)) != std::string_view::npos ||
                 c == '?' || (c == '%' && StartsEscape(text, i));
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string PercentEncodeForm(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // A literal "+" is not in this set, so "a b+c" becomes "a+b%2Bc" and PercentDecodeQuery gives
    // back the same text.
    if (IsAsciiLetterOrDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string PercentEncodeOnly(std::string_view text, std::string_view special) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (special.find(static_cast<char>(c)) == std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string UrlScheme(std::string_view url) {
  // The casts matter here and below: the cctype functions are undefined for a negative char.
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  std::size_t i = 1;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  // The run must stop at a colon: "localhost/x" has no scheme, but "localhost:9100" yields
  // "localhost".
  if (i == url.size() || url[i] != ':') return "";
  std::string scheme(url.substr(0, i));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

bool IsValidRequestUri(std::string_view url) {
  if (url == "*") return true;
  // Runs before the path shortcut below, so a path holding a line break is refused too.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (!url.empty() && url[0] == '/') return true;
  std::string scheme = UrlScheme(url);
  if (scheme.empty()) return false;
  // Lower-casing keeps the length, so the scheme's size also measures the original text; the 1 is
  // the colon.
  std::string_view rest = url.substr(scheme.size() + 1);
  if (rest.substr(0, 2) != "//") return true;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Drops user information up to the last "@", so that a bracketed host is seen at the front:
  // "u:p@[::1]:80" leaves "[::1]:80".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Colons inside brackets belong to the address; only what follows "]" may be a port.
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    if (!after.empty()) port = after.substr(1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // An empty port passes, and no upper limit is applied, unlike in SplitHostPort.
  for (unsigned char c : port) {
    if (!std::isdigit(c)) return false;
  }
  for (unsigned char c : host) {
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) { return Trim(text, " \t"); }

std::string_view TrimSpaces(std::string_view text) { return Trim(text, " "); }

Result<HostPort> SplitHostPort(std::string_view text) {
  // The last colon divides host and port. An unbracketed "::1" leaves ":" as host and gets the
  // brackets error below.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {{}, Error("missing port in address")};
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) {
      return {{}, FormatError("\"{}\" is not an IPv6 address", host)};
    }
  } else if (host.find(':') != std::string_view::npos) {
    return {{}, Error("an IPv6 address goes in brackets: [::1]:9100")};
  }
  // At most five digits and nothing else, so std::stoul below can neither throw nor overflow.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return {{}, FormatError("invalid port \"{}\"", port)};
  }
  unsigned long number = std::stoul(std::string(port));
  // Five digits still allow 99999. Without this check the cast below would turn 70000 into 4464.
  if (number > 65535) return {{}, FormatError("invalid port \"{}\"", port)};
  std::string address = host.empty()          ? "0.0.0.0"
                        : host == "localhost" ? "127.0.0.1"
                                              : std::string(host);
  // With an error code, make_address reports a bad address here instead of throwing.
  boost::system::error_code ec;
  boost::asio::ip::make_address(address, ec);
  if (ec) return {{}, FormatError("\"{}\" is not an IP address", host)};
  return {HostPort{address, static_cast<uint16_t>(number)}, {}};
}

}  // namespace quivane
