// The `--redis` URL parser. Strict on purpose: a typo in a cluster's address
// should stop the server at start with the reason, not connect somewhere else.
#include "cluster/redis_url.h"

#include <charconv>
#include <climits>
#include <optional>

#include <fmt/format.h>

#include "base/url.h"
#include "cluster/cluster_slots.h"

namespace quivane::cluster {
namespace {

// Turns the text of `--redis` into endpoints and endpoints back into printable text.
// ParseRedisUrls splits the value into whole URLs and hands each to ParseRedisUrl, which picks one
// parser by scheme; the parsers share the helpers for user information, host and port, database
// number and percent-escapes. Nothing here connects or keeps state: each parser fills a local
// endpoint and returns either it or the first error found, so a half-filled endpoint never reaches
// the caller. Describe is also how two shards are compared, so a change to its text changes which
// lists are accepted.
constexpr std::string_view kRedisScheme = "redis://";
constexpr std::string_view kUnixScheme = "unix://";
constexpr std::string_view kSentinelScheme = "redis-sentinel://";
constexpr std::string_view kClusterScheme = "redis-cluster://";

// Stands beside std::from_chars, which takes a leading minus for a signed type and stops quietly
// at the first other character. Empty text is not a number either.
bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "%XY" is the byte XY; a "+" stays a "+", as in a path.
Result<std::string> PercentDecode(std::string_view text, std::string_view what) {
  std::optional<std::string> decoded = PercentDecodePath(text);
  // Only the part's name goes into the error, so a malformed password is not repeated there.
  if (!decoded) return {{}, FormatError("malformed %-escape in the {}", what)};
  return {std::move(*decoded), {}};
}

Result<int> ParseDb(std::string_view text) {
  int db = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), db);
  // "-1" converts well and is refused by IsDigits alone; "99999999999" is all digits and is
  // refused because it overflows an int. Both get the same error.
  if (!IsDigits(text) || ec != std::errc() || end != text.data() + text.size()) {
    return {0, FormatError("database \"{}\" is not a number", text)};
  }
  return {db, {}};
}

// "[user]:password@" off the front of `authority`, into `endpoint`.
Error ParseUserInfo(std::string_view& authority, RedisEndpoint& endpoint) {
  // The last "@" ends the user information, so a password may hold a bare one: "u:p@ss@host" gives
  // password "p@ss" and leaves "host" in `authority`. A "/" in a password must still be written
  // %2F, since the callers cut the authority at the first slash before calling this.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon separates, so further colons belong to the password, while one in the user
    // name must be written %3A. Splitting comes before decoding so that an escaped colon cannot be
    // taken for the separator.
    size_t colon = userInfo.find(':');
    if (colon == std::string_view::npos) {
      return Error(
          "the user information needs a colon before the password "
          "(redis://:password@host)");
    }
    auto [user, userErr] = PercentDecode(userInfo.substr(0, colon), "user name");
    if (userErr) return userErr;
    auto [password, passwordErr] = PercentDecode(userInfo.substr(colon + 1), "password");
    if (passwordErr) return passwordErr;
    // An empty password in the endpoint means no AUTH, so "user:@host" would otherwise drop the
    // user name silently.
    if (password.empty()) return Error("the password after the colon is empty");
    endpoint.username = std::move(user);
    endpoint.password = std::move(password);
  }
  return Error();
}

// "host[:port]" or "[v6]:port"; `port` keeps its value when none is given.
Error ParseHostPort(std::string_view authority, std::string& hostOut, uint16_t& portOut) {
  std::string_view host = authority;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port's: in "[::1]:7000" the "]" is
  // at 4, so the host is the 3 characters "::1" and the port "7000". Without brackets the first
  // colon splits, so "fe80::1" fails with port ":1" is not a number.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("unclosed \"[\" in the host");
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("unexpected text after the IPv6 address");
      port = after.substr(1);
      if (port.empty()) return Error("empty port after \":\"");
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty()) return Error("empty port after \":\"");
  }
  if (host.empty()) return Error("no host");
  // Hosts are not percent-decoded, so a "%" is refused rather than passed on as part of a name.
  // The cast keeps bytes above 127 from comparing as negative, and thus as control characters,
  // where char is signed.
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '%' || c == '/' || c == '@') {
      return FormatError("invalid host \"{}\"", host);
    }
  }
  hostOut = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Asked before the range so that each mistake gets its own reason: "63x9" is not a number,
    // while "0", "99999" and a value too long for an unsigned are out of range.
    if (!IsDigits(port)) return FormatError("port \"{}\" is not a number", port);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return FormatError("port {} is out of range", port);
    }
    portOut = static_cast<uint16_t>(value);
  }
  return Error();
}

Result<RedisEndpoint> ParseTcp(std::string_view rest) {
  RedisEndpoint endpoint;
  // Looked for in the whole rest, user information included, so a "?" or "#" in a password has to
  // be escaped.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return {{}, Error("query parameters and fragments are not supported in redis:// URLs")};
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (Error err = ParseUserInfo(authority, endpoint)) return {{}, err};
  if (Error err = ParseHostPort(authority, endpoint.host, endpoint.port)) return {{}, err};
  if (!path.empty()) {
    auto [db, dbErr] = ParseDb(path);
    if (dbErr) return {{}, dbErr};
    endpoint.db = db;
  }
  return {std::move(endpoint), {}};
}

Result<RedisEndpoint> ParseSentinel(std::string_view rest) {
  RedisEndpoint endpoint;
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return {{},
            Error("query parameters and fragments are not supported in redis-sentinel:// URLs")};
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (Error err = ParseUserInfo(authority, endpoint)) return {{}, err};
  // The second condition makes the loop run once on an empty authority, so that ParseHostPort
  // reports the missing host instead of an endpoint without sentinels coming back.
  while (!authority.empty() || endpoint.sentinels.empty()) {
    size_t comma = authority.find(',');
    SentinelAddress sentinel;
    if (Error err = ParseHostPort(authority.substr(0, comma), sentinel.host, sentinel.port)) {
      return {{}, err};
    }
    endpoint.sentinels.push_back(std::move(sentinel));
    authority = comma == std::string_view::npos ? "" : authority.substr(comma + 1);
    // A trailing comma leaves nothing to parse and would end the loop as if the list were
    // complete. An empty entry in the middle ("a,,b") is caught by ParseHostPort.
    if (comma != std::string_view::npos && authority.empty()) return {{}, Error("no host")};
  }
  // The path is the master's name, then optionally its database: "mymaster/2" gives "mymaster" and
  // 2. Once the second slash is there a number must follow, so "mymaster/" is an error.
  size_t dbSlash = path.find('/');
  endpoint.masterName = std::string(path.substr(0, dbSlash));
  if (endpoint.masterName.empty()) {
    return {{}, Error("the master's name is missing (redis-sentinel://host:26379/mymaster)")};
  }
  for (char c : endpoint.masterName) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '%' || c == '@') {
      return {{}, FormatError("invalid master name \"{}\"", endpoint.masterName)};
    }
  }
  if (dbSlash != std::string_view::npos) {
    auto [db, dbErr] = ParseDb(path.substr(dbSlash + 1));
    if (dbErr) return {{}, dbErr};
    endpoint.db = db;
  }
  return {std::move(endpoint), {}};
}

Result<RedisEndpoint> ParseCluster(std::string_view rest) {
  RedisEndpoint endpoint;
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return {{}, Error("query parameters and fragments are not supported in redis-cluster:// URLs")};
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && slash + 1 < rest.size()) {
    return {{}, Error("a Redis Cluster has only database 0: no /db in redis-cluster:// URLs")};
  }
  if (Error err = ParseUserInfo(authority, endpoint)) return {{}, err};
  while (!authority.empty() || endpoint.clusterSeeds.empty()) {
    size_t comma = authority.find(',');
    SentinelAddress seed;
    // SentinelAddress is reused for seeds but defaults to 26379, and ParseHostPort leaves the port
    // alone when none is given, so the default for a cluster node must be set first.
    seed.port = 6379;
    if (Error err = ParseHostPort(authority.substr(0, comma), seed.host, seed.port)) {
      return {{}, err};
    }
    endpoint.clusterSeeds.push_back(std::move(seed));
    authority = comma == std::string_view::npos ? "" : authority.substr(comma + 1);
    if (comma != std::string_view::npos && authority.empty()) return {{}, Error("no host")};
  }
  endpoint.host.clear();
  return {std::move(endpoint), {}};
}

Result<RedisEndpoint> ParseUnix(std::string_view rest) {
  RedisEndpoint endpoint;
  std::string_view query;
  // Split before decoding, so a socket path containing "?" can be written with %3F.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    return {{}, Error("a unix:// URL needs an absolute socket path (unix:///path/to.sock)")};
  }
  if (rest.size() == 1 || rest.back() == '/') return {{}, Error("the socket path names no file")};
  auto [path, pathErr] = PercentDecode(rest, "socket path");
  if (pathErr) return {{}, pathErr};
  endpoint.socketPath = std::move(path);
  endpoint.host.clear();
  // Takes one pair per round: "db=2&password=p" gives "db=2", then "password=p". A name given
  // twice keeps its last value, and "db" without "=" has an empty value, which ParseDb refuses.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (name == "db") {
      auto [db, dbErr] = ParseDb(value);
      if (dbErr) return {{}, dbErr};
      endpoint.db = db;
    } else if (name == "password") {
      auto [password, err] = PercentDecode(value, "password");
      if (err) return {{}, err};
      endpoint.password = std::move(password);
    } else {
      return {{}, FormatError("unknown parameter \"{}\" (db and password are known)", name)};
    }
  }
  return {std::move(endpoint), {}};
}

}  // namespace

std::string RedisEndpoint::Describe() const {
  // The kinds are told apart by which field is filled, so this order matters: socket path, then
  // cluster seeds, then sentinels, and plain host and port when none of them is set.
  if (!socketPath.empty()) {
    std::string url = "unix://" + socketPath;
    std::string sep = "?";
    if (db != 0) url += sep + "db=" + std::to_string(db), sep = "&";
    if (!password.empty()) url += sep + "password=***";
    return url;
  }
  auto hostPort = [](const std::string& name, uint16_t number) {
    // Puts back the brackets that ParseHostPort took off, so an IPv6 address does not run into its
    // port.
    return (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" +
           std::to_string(number);
  };
  if (!clusterSeeds.empty()) {
    std::string url = "redis-cluster://";
    if (!password.empty()) url += username + ":***@";
    for (size_t i = 0; i < clusterSeeds.size(); ++i) {
      url += (i > 0 ? "," : "") + hostPort(clusterSeeds[i].host, clusterSeeds[i].port);
    }
    // The parts of one cluster share seeds and credentials and differ only in their tag; the slot
    // tells them apart in logs.
    if (!hashTag.empty()) url += fmt::format(" (slot {})", KeyHashSlot(hashTag));
    return url;
  }
  std::string url = sentinels.empty() ? "redis://" : "redis-sentinel://";
  if (!password.empty()) url += username + ":***@";
  if (sentinels.empty()) {
    url += hostPort(host, port);
  } else {
    for (size_t i = 0; i < sentinels.size(); ++i) {
      url += (i > 0 ? "," : "") + hostPort(sentinels[i].host, sentinels[i].port);
    }
    url += "/" + masterName;
  }
  if (db != 0) url += "/" + std::to_string(db);
  return url;
}

Result<RedisEndpoint> ParseRedisUrl(std::string_view url) {
  if (url.empty()) return {{}, Error("empty URL")};
  if (url.substr(0, kRedisScheme.size()) == kRedisScheme)
    return ParseTcp(url.substr(kRedisScheme.size()));
  if (url.substr(0, kUnixScheme.size()) == kUnixScheme)
    return ParseUnix(url.substr(kUnixScheme.size()));
  if (url.substr(0, kSentinelScheme.size()) == kSentinelScheme) {
    return ParseSentinel(url.substr(kSentinelScheme.size()));
  }
  if (url.starts_with(kClusterScheme)) return ParseCluster(url.substr(kClusterScheme.size()));
  // Recognised only to give a precise reason instead of the general list of accepted forms.
  if (url.substr(0, 9) == "rediss://") return {{}, Error("rediss:// (TLS) is not supported")};
  return {{},
          Error("expected redis://[:password@]host[:port][/db], unix:///path/to.sock, "
                "redis-sentinel://host[:port][,host[:port]...]/master[/db] or "
                "redis-cluster://host[:port][,host[:port]...]")};
}

Result<std::vector<RedisEndpoint>> ParseRedisUrls(std::string_view text) {
  auto startsUrl = [](std::string_view rest) {
    for (std::string_view scheme : {kRedisScheme, kUnixScheme, kSentinelScheme, kClusterScheme,
                                    std::string_view("rediss://")}) {
      if (rest.starts_with(scheme)) return true;
    }
    return false;
  };
  std::vector<std::string_view> urls;
  size_t begin = 0;
  for (size_t comma = text.find(','); comma != std::string_view::npos;
       comma = text.find(',', comma + 1)) {
    if (!startsUrl(text.substr(comma + 1))) continue;
    urls.push_back(text.substr(begin, comma - begin));
    begin = comma + 1;
  }
  urls.push_back(text.substr(begin));
  std::vector<RedisEndpoint> endpoints;
  for (std::string_view url : urls) {
    if (url.starts_with(kClusterScheme) && urls.size() > 1) {
      return {{},
              Error("a redis-cluster:// URL stands alone: the cluster spreads the work over its "
                    "masters itself")};
    }
  }
  if (urls.size() == 1 && urls[0].starts_with(kClusterScheme)) {
    auto [seeds, err] = ParseRedisUrl(urls[0]);
    if (err) return {{}, err};
    // The seeds are parsed once and copied for each part, with only the tag changing. These copies
    // skip the search for duplicates below, which is for shards given by hand.
    for (size_t i = 0; i < kClusterParts; ++i) {
      RedisEndpoint part = seeds;
      part.hashTag = PartTag(i, kClusterParts);
      endpoints.push_back(std::move(part));
    }
    return {std::move(endpoints), {}};
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    std::string_view url = urls[i];
    // Checked before parsing, because "h1:6379,h2:6379" would otherwise be reported as a bad port
    // and "h1,h2" would pass as a host name. A comma in a password must therefore be written %2C.
    if (url.starts_with(kRedisScheme) && url.find(',') != std::string_view::npos) {
      return {{},
              Error("a comma in a redis:// URL: several shards are written as whole URLs, "
                    "redis://host1:6379,redis://host2:6379")};
    }
    auto [endpoint, err] = ParseRedisUrl(url);
    if (err) {
      if (urls.size() == 1) return {{}, err};
      return {{}, FormatError("shard {} ({}): {}", i + 1, url, err.text())};
    }
    for (const RedisEndpoint& earlier : endpoints) {
      if (earlier.Describe() == endpoint.Describe()) {
        return {{}, FormatError("{} is given twice", endpoint.Describe())};
      }
    }
    endpoints.push_back(std::move(endpoint));
  }
  return {std::move(endpoints), {}};
}

// The "%" must be escaped along with the ":", or the prefixes "a:b" and "a%3Ab" would both become
// "a%3Ab"; this way the second becomes "a%253Ab".
std::string KeyPrefixOf(std::string_view prefix) { return PercentEncodeOnly(prefix, ":%"); }

}  // namespace quivane::cluster
